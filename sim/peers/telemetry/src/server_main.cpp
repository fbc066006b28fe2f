// telemetry-server: the Telemetry server on real sockets (loopback by default), for running the
// firmware's client or a person's tools against it. Logs each request on standard output, and
// each request that breaks the client's wire formats as a FINDING line; at exit it prints how
// many findings there were.
#include <csignal>
#include <iostream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "deployment_config.h"
#include "sim/peers/telemetry_socket_server.h"

namespace {

// Turns the command line into SocketServerOptions, opens the server and drives its poll loop on
// one thread until a signal, the time limit or the request limit ends it. This flag is the only
// state shared with the signal handler, which just sets it; the loop reads it between polls. The
// options have to be final before the server is built from them. A failed open exits with status
// 1, a finished run with 0, whatever findings it counted.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  sim::SocketServerOptions options;
  options.token = SAMPLER_TELEMETRY_TOKEN;
  std::string fault = "none";
  size_t max_requests = 0;
  double run_seconds = 0;
  double idle_seconds = options.idle_close_ms / 1000.0;
  // Held in MiB for the option and shifted back after parsing: the default of 16 << 20 bytes shows
  // as 16.
  size_t store_mib = options.limits.stored_bytes >> 20;

  CLI::App app{"Telemetry server: text protocol and datagrams, HTTP API, request log"};
  app.add_option("--bind", options.bind_address, "IPv4 address to listen on")
      ->capture_default_str();
  app.add_option("--tcp-port", options.text_port, "text protocol port (0: any)")
      ->capture_default_str();
  app.add_option("--http-port", options.http_port, "HTTP API port (0: any)")->capture_default_str();
  app.add_option("--udp-port", options.udp_port, "datagram port (0: any)")->capture_default_str();
  app.add_option("--token", options.token, "accepted account token")->capture_default_str();
  app.add_option("--fault", fault, "answer fault mode")
      ->check(CLI::IsMember({"none", "silence", "refuse", "error", "slow", "garbled"}))
      ->capture_default_str();
  app.add_option("--slow-ms", options.slow_answer_ms, "answer delay of the slow mode")
      ->capture_default_str();
  app.add_option("--max-requests", max_requests, "exit after this many logged requests (0: never)")
      ->capture_default_str();
  app.add_option("--seconds", run_seconds, "stop after this long (0: until interrupted)")
      ->capture_default_str();
  app.add_option("--max-connections", options.max_connections,
                 "client connections open at once; more are answered busy")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--idle-seconds", idle_seconds,
                 "close a connection whose client sends nothing for this long")
      ->check(CLI::Range(0.01, 86400.0))
      ->capture_default_str();
  app.add_option("--max-points", options.limits.points_per_series,
                 "points kept per series; the oldest go first")
      ->check(CLI::Range(size_t{1}, size_t{1} << 30))
      ->capture_default_str();
  app.add_option("--store-mib", store_mib, "MiB of stored series; more dots are refused")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20))
      ->capture_default_str();
  // On a bad argument or --help the macro returns from main, so nothing below runs with values
  // that failed their checks.
  CLI11_PARSE(app, argc, argv);
  // Truncates to whole milliseconds; the option's range keeps the result between 10 and
  // 86,400,000, which fits 32 bits and cannot become zero.
  options.idle_close_ms = static_cast<uint32_t>(idle_seconds * 1000);
  options.limits.stored_bytes = store_mib << 20;

  const std::map<std::string, sim::TelemetryFault> faults = {
      {"none", sim::TelemetryFault::kNone},     {"silence", sim::TelemetryFault::kSilence},
      {"refuse", sim::TelemetryFault::kRefuse}, {"error", sim::TelemetryFault::kError},
      {"slow", sim::TelemetryFault::kSlow},     {"garbled", sim::TelemetryFault::kGarbled}};
  // at() throws for an unknown key, but IsMember lets through just the names in this map; a new
  // mode has to be added to both lists.
  options.fault = faults.at(fault);

  sim::TelemetrySocketServer server(options, &std::cout);
  if (!server.open()) {
    std::cerr << "telemetry-server: " << server.error() << '\n';
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "telemetry-server: text tcp " << options.bind_address << ':' << server.text_port()
            << ", http " << server.http_port() << ", udp " << server.udp_port() << "; at most "
            << server.max_connections() << " connections"
            << (server.max_connections() < options.max_connections ? " (descriptor limit)" : "")
            << '\n';
  const uint64_t stop_us = static_cast<uint64_t>(run_seconds * 1e6);
  while (g_stop == 0 && (stop_us == 0 || server.now_us() < stop_us)) {
    server.poll_once(200);
    // One poll can handle several requests and step over the exact number, hence >=. The running
    // count is used because log() keeps at most 100 lines here.
    if (max_requests != 0 && server.service().requests_logged() >= max_requests) break;
  }
  std::cout << "findings: " << server.service().findings_made() << std::endl;
  return 0;
}
