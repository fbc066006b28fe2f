// dash-server: the Dash server on real sockets (loopback by default), for running the device's
// client or a person's tools against it. Prints every frame, readable, on standard output, and
// takes the operator's commands on standard input and, with --http, from the operator's
// dashboard page in a browser.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "deployment_config.h"
#include "sim/dashboard/console_server.h"
#include "sim/dashboard/dash_board.h"
#include "sim/dashboard/token_options.h"
#include "sim/peers/dash_socket_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// "SECONDS:PIN=VALUE"
bool parse_write(const std::string& option_text, double& at_s, int& pin, std::string& value) {
  const size_t colon = option_text.find(':');
  const size_t eq = option_text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) return false;
  at_s = std::atof(option_text.substr(0, colon).c_str());
  pin = std::atoi(option_text.substr(colon + 1, eq - colon - 1).c_str());
  value = option_text.substr(eq + 1);
  return true;
}

// "SECONDS:KIND[:ARG...]"
bool parse_injection(const std::string& option_text, double& at_s, sim::DashInjection& out) {
  const std::vector<std::string> p = split_on(option_text, ':');
  if (p.size() < 2) return false;
  at_s = std::atof(p[0].c_str());
  const std::string& kind = p[1];
  const std::string arg = p.size() > 2 ? p[2] : "";
  if (kind == "redirect") {
    out = sim::DashInjection::Redirect(
        arg, static_cast<uint16_t>(p.size() > 3 ? std::atoi(p[3].c_str()) : 0));
  } else if (kind == "drop") {
    out = sim::DashInjection::Drop();
  } else if (kind == "stall") {
    out = sim::DashInjection::Stall(static_cast<uint32_t>(std::atoi(arg.c_str())));
  } else if (kind == "short-header") {
    out = sim::DashInjection::ShortHeader();
  } else if (kind == "short-body") {
    out = sim::DashInjection::ShortBody();
  } else if (kind == "oversized-body") {
    out = sim::DashInjection::OversizedBody();
  } else if (kind == "id-zero") {
    out = sim::DashInjection::IdZero();
  } else if (kind == "status5") {
    out = sim::DashInjection::Status5();
  } else if (kind == "unknown-command") {
    out = sim::DashInjection::UnknownCommand();
  } else if (kind == "unknown-subcommand") {
    out = sim::DashInjection::UnknownSubCommand();
  } else if (kind == "hw") {
    out = sim::DashInjection::Hardware(split_on(arg, ','));
  } else if (kind == "internal") {
    out = sim::DashInjection::Internal(split_on(arg, ','));
  } else {
    return false;
  }
  return true;
}

constexpr char kCommands[] =
    "set PIN VALUE (write a virtual pin as the operator), sample (V9 = 1, sample now), "
    "inject KIND[:ARG] (a fault of --inject, now), log (the device's terminal log), help";

// The operator's console on standard input: one command a line. Answers go to standard error,
// beside the start-up line, so that standard output stays the frame log.
class OperatorConsole {
 public:
  explicit OperatorConsole(sim::DashSocketServer& server) : server_(server) {}

  // Reads what standard input has; false at its end (or an error), when it is no longer read.
  bool read_input() {
    char buf[1024];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      if (!pending_.empty()) run(pending_);  // a last command without its newline
      pending_.clear();
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      run(line);
    }
    if (pending_.size() > kLineMax) {
      say("a command of over " + std::to_string(kLineMax) + " bytes is dropped");
      pending_.clear();
      skipping_ = true;  // ... up to its newline
    }
    return true;
  }

  // The operator's write of `pin`, from a `set` or `sample` line or from the dashboard page.
  void write(int pin, const std::string& value) {
    sim::DashService& service = server_.service();
    if (!service.device_online()) {
      say("no device logged in: V" + std::to_string(pin) + "=" + sim::dash::render_body(value) +
          " is stored and sent to the device when one logs in");
    }
    service.operator_write(server_.now_us(), pin, value);
  }

 private:
  static constexpr size_t kLineMax = 4096;

  static void say(const std::string& text) { std::cerr << "dash-server: " << text << '\n'; }

  void run(std::string line) {
    if (skipping_) {
      skipping_ = false;
      return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command;
    if (!(words >> command)) return;  // an empty line
    if (command == "set") {
      long pin = -1;
      std::string value;
      if (words >> pin) std::getline(words >> std::ws, value);
      if (pin < 0 || pin > 255 || value.empty()) {
        say("usage: set PIN VALUE, PIN 0..255 (set 4 20)");
        return;
      }
      write(static_cast<int>(pin), value);
    } else if (command == "sample") {
      write(9, "1");
    } else if (command == "inject") {
      // Now rather than at a time: a script can wait for what the device did first.
      std::string kind;
      words >> kind;
      double at_s = 0;
      sim::DashInjection injection;
      if (!parse_injection("0:" + kind, at_s, injection)) {
        say("usage: inject KIND[:ARG], KIND as --inject takes it (inject redirect:127.0.0.1:8081)");
        return;
      }
      server_.service().inject(server_.now_us(), injection);
    } else if (command == "log") {
      print_log();
    } else if (command == "help") {
      say(std::string("commands: ") + kCommands);
    } else {
      say("unknown command \"" + sim::dash::render_body(command) + "\"; help lists the commands");
    }
  }

  void print_log() {
    const std::string& text = server_.service().terminal();
    if (text.empty()) {
      say("the terminal log (V" + std::to_string(server_.service().options().terminal_pin) +
          ") is empty");
      return;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::cerr << "V" << server_.service().options().terminal_pin << "> "
                << sim::dash::render_body(line) << '\n';
    }
  }

  sim::DashSocketServer& server_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  sim::DashPeerOptions peer;
  peer.token = SAMPLER_DASH_AUTH;
  sim::DashSocketOptions sock;
  sock.history = 0;  // every line is printed as it is made
  std::string login = "check";
  std::vector<std::string> writes;
  std::vector<std::string> injections;
  double run_seconds = 0;
  sim::dashboard::ServerOptions http;

  // Standard input closed at start: nothing is read from it (descriptor 0 may become a socket).
  const bool read_commands = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
  peer.deliver_held_writes = true;
  peer.terminal_lines = true;
  peer.terminal_limit = 65536;  // what `log` shows; every line is printed as it comes

  CLI::App app{"Dash server: logins, pings, virtual-pin store, terminal log, frame log"};
  app.footer(std::string("On standard input, one a line: ") + kCommands +
             ". A write made while no device is logged in is sent to the next one that does.");
  app.add_option("--bind", sock.bind_address, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", sock.port, "TCP port (0: any free port)")->capture_default_str();
  app.add_option("--token", peer.token, "device token accepted at login")->capture_default_str();
  app.add_option("--login", login,
                 "login answer: check (200 for the token, else 9), none, or a status code")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", peer.ping_interval_ms, "server pings (0: none)")
      ->capture_default_str();
  app.add_option("--terminal-pin", peer.terminal_pin, "virtual pin of the terminal log")
      ->capture_default_str();
  app.add_option("--write", writes, "operator write SECONDS:PIN=VALUE (repeatable)");
  app.add_option("--inject", injections,
                 "SECONDS:KIND[:ARG] with KIND drop, stall:MS, redirect:HOST[:PORT], "
                 "short-header, short-body, oversized-body, id-zero, status5, unknown-command, "
                 "unknown-subcommand, hw:dr,4, internal:rtc,0 (repeatable)");
  app.add_option("--idle-limit-ms", peer.idle_limit_ms,
                 "close a connection that sent no whole frame for this long (0: never)")
      ->capture_default_str();
  app.add_option("--max-connections", sock.max_connections,
                 "connections open at once; more are closed at once (lowered to fit the "
                 "descriptor limit)")
      ->capture_default_str();
  app.add_option("--history", sock.history, "frame-log lines kept in memory besides printing them")
      ->capture_default_str();
  app.add_option("--seconds", run_seconds, "stop after this long (0: until interrupted)")
      ->capture_default_str();
  CLI::Option* http_opt =
      app.add_option("--http", http.port,
                     "serve the operator's dashboard page for the logged-in device on this "
                     "HTTP port (0: any free port)")
          ->check(CLI::Range(0, 65535));
  app.add_option("--http-bind", http.bind,
                 "address of the dashboard page; any but 127.0.0.1 needs --http-token")
      ->capture_default_str()
      ->needs(http_opt);
  sim::dashboard::TokenOptions http_token("--http-token", "DASH_SERVER_HTTP_TOKEN",
                                          "the dashboard page");
  http_token.add_to(app, http_opt);
  CLI11_PARSE(app, argc, argv);
  if (*http_opt) {
    try {
      http.token = http_token.token(std::cerr);
    } catch (const sim::dashboard::ServerError& e) {
      std::cerr << "dash-server: " << e.what() << '\n';
      return 2;
    }
  }

  if (login == "check") {
    peer.login = sim::DashLoginAnswer::kCheckToken;
  } else if (login == "none") {
    peer.login = sim::DashLoginAnswer::kSilent;
  } else {
    peer.login = sim::DashLoginAnswer::kStatus;
    peer.login_status = static_cast<uint16_t>(std::atoi(login.c_str()));
  }

  sim::DashSocketServer server(peer, sock, &std::cout);
  if (!server.open()) {
    std::cerr << "dash-server: " << server.error() << '\n';
    return 1;
  }
  for (const std::string& w : writes) {
    double at_s = 0;
    int pin = 0;
    std::string value;
    if (!parse_write(w, at_s, pin, value)) {
      std::cerr << "dash-server: bad --write " << w << '\n';
      return 2;
    }
    server.service().operator_write(static_cast<uint64_t>(at_s * 1e6), pin, value);
  }
  for (const std::string& option_text : injections) {
    double at_s = 0;
    sim::DashInjection injection;
    if (!parse_injection(option_text, at_s, injection)) {
      std::cerr << "dash-server: bad --inject " << option_text << '\n';
      return 2;
    }
    server.service().inject(static_cast<uint64_t>(at_s * 1e6), injection);
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "dash-server: listening on " << sock.bind_address << ':' << server.port() << '\n';
  OperatorConsole console(server);
  if (read_commands) server.watch(STDIN_FILENO, [&console] { return console.read_input(); });

  // The page's requests come on the web server's threads; this loop alone touches the Dash
  // server, handing the page's writes over and taking the device's state in between rounds.
  std::unique_ptr<sim::dashboard::DashBoard> board;
  std::unique_ptr<sim::dashboard::ConsoleServer> page;
  if (*http_opt) {
    board = std::make_unique<sim::dashboard::DashBoard>();
    try {
      page = std::make_unique<sim::dashboard::ConsoleServer>(*board, http);
    } catch (const sim::dashboard::ServerError& e) {
      std::cerr << "dash-server: " << e.what() << '\n';
      return 1;
    }
    std::cerr << "dash-server: dashboard on " << page->address() << '\n';
  }
  const uint64_t stop_us = static_cast<uint64_t>(run_seconds * 1e6);
  while (g_stop == 0 && (stop_us == 0 || server.now_us() < stop_us)) {
    server.poll_once(100);
    if (!board) continue;
    for (const sim::dashboard::PinWrite& w : board->take_writes()) console.write(w.pin, w.value);
    sim::DashService& service = server.service();
    board->update(service.values(), service.terminal(), service.device_online());
  }
  if (page) {
    board->close();  // writes from now on are refused (409), so none is lost in between
    page->stop();
    for (const sim::dashboard::PinWrite& w : board->take_writes()) console.write(w.pin, w.value);
  }
  // A write is carried out by the poll after the one that took it: the operator's writes
  // accepted just before the stop (from the page or a `set`) are logged and stored, not lost.
  server.poll_once(0);
  // Each finding was printed as it happened ("FINDING ..."); the count closes the log.
  std::cout << "findings: " << server.service().finding_count() << '\n' << std::flush;
  return 0;
}
