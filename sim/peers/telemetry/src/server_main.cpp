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
  CLI11_PARSE(app, argc, argv);

  const std::map<std::string, sim::TelemetryFault> faults = {
      {"none", sim::TelemetryFault::kNone},     {"silence", sim::TelemetryFault::kSilence},
      {"refuse", sim::TelemetryFault::kRefuse}, {"error", sim::TelemetryFault::kError},
      {"slow", sim::TelemetryFault::kSlow},     {"garbled", sim::TelemetryFault::kGarbled}};
  options.fault = faults.at(fault);

  sim::TelemetrySocketServer server(options, &std::cout);
  if (!server.open()) {
    std::cerr << "telemetry-server: " << server.error() << '\n';
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "telemetry-server: text tcp " << options.bind_address << ':' << server.text_port()
            << ", http " << server.http_port() << ", udp " << server.udp_port() << '\n';
  const uint64_t stop_us = static_cast<uint64_t>(run_seconds * 1e6);
  while (g_stop == 0 && (stop_us == 0 || server.now_us() < stop_us)) {
    server.poll_once(200);
    if (max_requests != 0 && server.service().log().size() >= max_requests) break;
  }
  std::cout << "findings: " << server.service().findings().size() << std::endl;
  return 0;
}
