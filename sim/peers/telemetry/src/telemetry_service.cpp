// The Telemetry service's behaviour, shared by the in-process peer and the standalone server.
#include "sim/peers/telemetry_service.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

namespace {

constexpr char kApiPrefix[] = "/api/v1.6/devices/";

std::string summary(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (text.size() > 80) out += "...";
  return out;
}

// A text request with its third field, the account token, masked: the log never shows it.
std::string without_token(const std::string& request) {
  const size_t first = request.find('|');
  const size_t second = first == std::string::npos ? first : request.find('|', first + 1);
  if (second == std::string::npos) return request;
  const size_t third = request.find('|', second + 1);
  return request.substr(0, second + 1) + "<token>" +
         (third == std::string::npos ? std::string() : request.substr(third));
}

HttpResponse json_response(int status, const std::string& reason, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.reason = reason;
  r.body = body;
  return r;
}

std::string time_column(uint64_t now_us) {
  char time[24];
  std::snprintf(time, sizeof time, "%012" PRIu64, now_us);
  return time;
}

}  // namespace

std::string finding_line(const TelemetryFinding& finding) {
  return time_column(finding.at_us) + " " + finding.channel + " " + finding.message;
}

void TelemetryService::clear() {
  series_.clear();
  log_.clear();
  findings_.clear();
}

void TelemetryService::log_line(uint64_t now_us, const std::string& channel,
                                const std::string& request, const std::string& answer) {
  log_.push_back(time_column(now_us) + " " + channel + " " + request + " -> " + answer);
}

void TelemetryService::record(uint64_t now_us, const std::string& channel, RuleBreach breach) {
  if (!breach.broken()) return;
  findings_.push_back(
      TelemetryFinding{now_us, channel, std::move(breach.rule), std::move(breach.message)});
  if (on_finding_) on_finding_(findings_.back());
}

void TelemetryService::judge_text(const std::string& request, uint64_t now_us,
                                  const std::string& channel) {
  record(now_us, channel, check_text_request(request, channel == "udp"));
}

void TelemetryService::judge_http(const HttpRequest& request, uint64_t now_us) {
  record(now_us, "http", check_http_request(request));
}

void TelemetryService::judge_unreadable_http(const std::string& bytes, uint64_t now_us) {
  record(now_us, "http", check_unreadable_http(bytes));
}

void TelemetryService::note(uint64_t now_us, const std::string& channel, const std::string& what) {
  log_line(now_us, channel, what, "(none)");
}

std::string TelemetryService::store_dots(const std::string& device,
                                         const std::vector<WireDot>& dots, uint64_t now_us,
                                         const std::string& channel) {
  for (const WireDot& dot : dots) {
    TelemetryPoint p;
    p.received_us = now_us;
    p.value = dot.value;
    p.value_text = dot.value_text;
    p.context = dot.context;
    p.has_timestamp = dot.has_timestamp;
    p.timestamp_ms = dot.timestamp_ms;
    p.channel = channel;
    series_[device][dot.variable].push_back(std::move(p));
  }
  return device + " " + std::to_string(dots.size()) + " dots";
}

std::string TelemetryService::answer_text(const std::string& request, uint64_t now_us,
                                          const std::string& channel) {
  judge_text(request, now_us, channel);
  TextRequest req;
  const std::string reason = parse_text_request(request, &req);
  std::string answer;
  std::string what;
  if (!reason.empty()) {
    answer = "ERROR|" + reason;
    what = "bad request \"" + summary(without_token(request)) + "\"";
  } else if (req.token != token_) {
    answer = "ERROR|invalid token";
    what = req.method + " " + req.device_label;
  } else if (req.method == "POST") {
    what = "POST " + store_dots(req.device_label, req.dots, now_us, channel);
    answer = "OK";
  } else {
    what = "LV " + req.device_label + ":";
    for (size_t i = 0; i < req.variables.size(); ++i) {
      const TelemetrySeries* s = series(req.device_label, req.variables[i]);
      if (i > 0) {
        answer += "|";
        what += ",";
      }
      what += req.variables[i];
      answer += "OK|" + (s != nullptr && !s->empty() ? format_value(s->back().value) : "null");
    }
  }
  log_line(now_us, channel, what, answer);
  return answer;
}

void TelemetryService::take_datagram(const std::string& payload, uint64_t now_us) {
  judge_text(payload, now_us, "udp");
  TextRequest req;
  std::string reason = parse_text_request(payload, &req);
  if (reason.empty() && req.method != "POST") reason = "not a POST";
  if (reason.empty() && req.token != token_) reason = "invalid token";
  if (!reason.empty()) {
    log_line(now_us, "udp", "bad datagram \"" + summary(without_token(payload)) + "\"",
             "dropped: " + reason);
    return;
  }
  log_line(now_us, "udp", "POST " + store_dots(req.device_label, req.dots, now_us, "udp"),
           "stored");
}

void TelemetryService::take_cloud_event(const std::string& name, const std::string& data,
                                        uint64_t now_us) {
  record(now_us, "cloud", check_cloud_event(name, data));
  std::vector<WireDot> dots;
  const std::string reason = parse_json_body(data, &dots);
  if (!reason.empty() || name.empty()) {
    log_line(now_us, "cloud", "bad event \"" + summary(name) + "\"",
             "dropped: " + (reason.empty() ? std::string("no name") : reason));
    return;
  }
  log_line(now_us, "cloud", "event " + store_dots(name, dots, now_us, "cloud"), "stored");
}

HttpResponse TelemetryService::answer_http(const HttpRequest& request, uint64_t now_us) {
  judge_http(request, now_us);
  HttpResponse response;
  std::string what = request.method + " " + summary(request.path);
  const std::string prefix = kApiPrefix;
  const auto token = request.headers.find("x-auth-token");
  if (request.path.rfind(prefix, 0) != 0) {
    response = json_response(404, "Not Found", R"({"detail":"Not found."})");
  } else if (token == request.headers.end() || token->second != token_) {
    response = json_response(401, "Unauthorized", R"({"detail":"Invalid token."})");
  } else {
    const std::string rest = request.path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (request.method == "POST" && slash == std::string::npos && !rest.empty()) {
      std::vector<WireDot> dots;
      const std::string reason = parse_json_body(request.body, &dots);
      if (!reason.empty()) {
        response = json_response(400, "Bad Request", "{\"detail\":\"" + reason + "\"}");
      } else {
        what = "POST " + store_dots(rest, dots, now_us, "http");
        std::string body = "{";
        for (size_t i = 0; i < dots.size(); ++i) {
          body += (i > 0 ? ",\"" : "\"") + dots[i].variable + "\":[{\"status_code\":201}]";
        }
        response = json_response(200, "OK", body + "}");
      }
    } else if (request.method == "GET" && slash != std::string::npos && rest.size() > 3 &&
               rest.compare(rest.size() - 3, 3, "/lv") == 0) {
      const std::string device = rest.substr(0, slash);
      const std::string variable = rest.substr(slash + 1, rest.size() - slash - 4);
      what = "LV " + device + ":" + variable;
      const TelemetrySeries* s = series(device, variable);
      if (s == nullptr || s->empty()) {
        response = json_response(404, "Not Found", R"({"detail":"Not found."})");
      } else {
        response.content_type = "application/json";
        response.body = format_value(s->back().value);
        response.chunked = true;
      }
    } else {
      response = json_response(405, "Method Not Allowed", R"({"detail":"Method not allowed."})");
    }
  }
  log_line(now_us, "http", what, std::to_string(response.status) + " " + summary(response.body));
  return response;
}

const TelemetrySeries* TelemetryService::series(const std::string& device,
                                                const std::string& variable) const {
  const auto d = series_.find(device);
  if (d == series_.end()) return nullptr;
  const auto v = d->second.find(variable);
  return v == d->second.end() ? nullptr : &v->second;
}

std::vector<std::string> TelemetryService::devices() const {
  std::vector<std::string> out;
  for (const auto& d : series_) out.push_back(d.first);
  return out;
}

std::vector<std::string> TelemetryService::variables(const std::string& device) const {
  std::vector<std::string> out;
  const auto d = series_.find(device);
  if (d == series_.end()) return out;
  for (const auto& v : d->second) out.push_back(v.first);
  return out;
}

size_t TelemetryService::point_count() const {
  size_t n = 0;
  for (const auto& d : series_) {
    for (const auto& v : d.second) n += v.second.size();
  }
  return n;
}

}  // namespace sim
