// The Telemetry service's behaviour, free of any transport: it checks the account token,
// stores every dot as a time series per device and variable with its receive time, answers
// text and HTTP requests, and keeps a deterministic log of the requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/peers/telemetry_wire.h"

namespace sim {

// One stored dot.
struct TelemetryPoint {
  uint64_t received_us = 0;  // receive time on the server's clock
  double value = 0.0;
  std::string value_text;  // as received (text protocol) or as re-formatted (JSON)
  std::string context;     // empty: none
  bool has_timestamp = false;
  uint64_t timestamp_ms = 0;
  std::string channel;  // "tcp", "http", "udp" or "cloud"
};

using TelemetrySeries = std::vector<TelemetryPoint>;

class TelemetryService {
 public:
  explicit TelemetryService(std::string token) : token_(std::move(token)) {}

  // A whole text request (POST or LV) that arrived on `channel` at `now_us`; returns the answer:
  // "OK" for a stored POST, "OK|value" per variable for LV ("OK|null" for a variable without a
  // value), or "ERROR|reason".
  std::string answer_text(const std::string& request, uint64_t now_us, const std::string& channel);
  // A datagram carrying a text POST; nothing is answered.
  void take_datagram(const std::string& payload, uint64_t now_us);
  // One request of the HTTP API: POST /api/v1.6/devices/<label> with the JSON body, or
  // GET /api/v1.6/devices/<label>/<variable>/lv (the value as one chunk).
  HttpResponse answer_http(const HttpRequest& request, uint64_t now_us);
  // A cloud event: the name is the device label, the data the JSON body. The device cloud has
  // authenticated the device, so no token is checked.
  void take_cloud_event(const std::string& name, const std::string& data, uint64_t now_us);

  // Notes a request that the transport handled itself (a refused connection, a fault).
  void note(uint64_t now_us, const std::string& channel, const std::string& what);

  // Stored series.
  const TelemetrySeries* series(const std::string& device, const std::string& variable) const;
  std::vector<std::string> devices() const;
  std::vector<std::string> variables(const std::string& device) const;
  size_t point_count() const;

  // One line per request: "<time_us> <channel> <request summary> -> <answer summary>".
  const std::vector<std::string>& log() const { return log_; }

  const std::string& token() const { return token_; }
  void clear();

 private:
  std::string store_dots(const std::string& device, const std::vector<WireDot>& dots,
                         uint64_t now_us, const std::string& channel);
  void log_line(uint64_t now_us, const std::string& channel, const std::string& request,
                const std::string& answer);

  std::string token_;
  std::map<std::string, std::map<std::string, TelemetrySeries>> series_;
  std::vector<std::string> log_;
};

}  // namespace sim
