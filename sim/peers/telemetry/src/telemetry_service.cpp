// The Telemetry service's behaviour, shared by the in-process peer and the standalone server.
#include "sim/peers/telemetry_service.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Serves text, datagram, HTTP and cloud requests from one store of series and keeps a log and a
// list of findings about them. Each request is first judged by the rules, then, if it is to be
// served, parsed separately; a finding does not change the answer. Dots go in through store_dots,
// which keeps stored_bytes_ in step with series_, and are read back through series(). The log line
// comes last, so a request's finding is made before its line. Times are handed in by the caller.
constexpr char kApiPrefix[] = "/api/v1.6/devices/";
// What a stored point and a series cost besides their texts, roughly: the point's fields and
// the container's share; a series' map nodes and deque.
constexpr size_t kPointBytes = 128;
constexpr size_t kSeriesBytes = 256;

// A text request with its third field, the account token, masked: the log never shows it.
std::string without_token(const std::string& request) {
  const size_t first = request.find('|');
  const size_t second = first == std::string::npos ? first : request.find('|', first + 1);
  // Without a second '|' there is no third field, and the request is returned as it is. Without a
  // third '|' the token runs to the end, so everything after the second is masked.
  if (second == std::string::npos) return request;
  const size_t third = request.find('|', second + 1);
  return request.substr(0, second + 1) + "<token>" +
         (third == std::string::npos ? std::string() : request.substr(third));
}

// The request as the log shows one it cannot serve: one escaped word in quotes, cut, the token
// masked.
std::string shown(const std::string& request) {
  std::string word = log_word(without_token(request));
  // log_word leaves '"' alone, and one would end the quoted word early. The replacement holds no
  // quote, so searching on from the same place comes to an end.
  for (size_t at = word.find('"'); at != std::string::npos; at = word.find('"', at)) {
    word.replace(at, 1, "\\x22");
  }
  return "\"" + word + "\"";
}

HttpResponse json_response(int status, const std::string& reason, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.reason = reason;
  r.body = body;
  return r;
}

// Charged when a point is stored and taken back when it is dropped, so both calls must give the
// same figure. A value text of 4 bytes without a context costs 128 + 4 = 132.
size_t point_bytes(const TelemetryPoint& p) {
  return kPointBytes + p.value_text.size() + p.context.size();
}

size_t series_bytes(const std::string& device, const std::string& variable) {
  return kSeriesBytes + device.size() + variable.size();
}

std::string dots_stored(const std::string& device, size_t count) {
  return log_word(device) + " " + std::to_string(count) + " dots";
}

}  // namespace

std::string log_time(uint64_t now_us) {
  // Zero-padded so that lines sort as text up to 10^12 microseconds, about eleven and a half days;
  // later times grow wider. The buffer has room for the twenty digits of the largest value.
  char time[24];
  (void)std::snprintf(time, sizeof time, "%012" PRIu64, now_us);
  return time;
}

std::string finding_line(const TelemetryFinding& finding) {
  return log_time(finding.at_us) + " " + finding.channel + " " + finding.message;
}

// stored_bytes_ must go back to 0 together with series_, or store_dots would go on charging for
// points that are gone. The token, limits and callbacks stay.
void TelemetryService::clear() {
  series_.clear();
  stored_bytes_ = 0;
  log_.clear();
  requests_logged_ = 0;
  findings_.clear();
  findings_made_ = 0;
}

void TelemetryService::log_line(uint64_t now_us, const std::string& channel,
                                const std::string& request, const std::string& answer) {
  ++requests_logged_;
  log_.push_back(log_time(now_us) + " " + channel + " " + request + " -> " + answer);
  // Called before the trim, so that the callback gets the new line even when the limit keeps none.
  if (on_log_) on_log_(log_.back());
  if (log_.size() > limits_.log_lines) {
    log_.erase(log_.begin(),
               log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - limits_.log_lines));
  }
}

// An unbroken breach leaves no trace, so callers pass on the outcome of a check without testing
// it. The count goes on rising when old findings are trimmed.
void TelemetryService::record(uint64_t now_us, const std::string& channel, RuleBreach breach) {
  if (!breach.broken()) return;
  ++findings_made_;
  findings_.push_back(
      TelemetryFinding{now_us, channel, std::move(breach.rule), std::move(breach.message)});
  if (on_finding_) on_finding_(findings_.back());
  if (findings_.size() > limits_.findings) {
    findings_.erase(
        findings_.begin(),
        findings_.begin() + static_cast<std::ptrdiff_t>(findings_.size() - limits_.findings));
  }
}

// Judges without answering; the socket server calls it where a fault replaces the normal answer.
// answer_text and take_datagram call it themselves, so doing both would record a finding twice.
// The channel "udp" selects the narrower datagram rules.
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

void TelemetryService::note(uint64_t now_us, const std::string& channel, const std::string& what,
                            const std::string& answer) {
  log_line(now_us, channel, what, answer);
}

// All or nothing: the points are built and weighed first, and on false nothing was stored or
// dropped and no series was created. On true, a series that passed points_per_series has lost its
// oldest points.
bool TelemetryService::store_dots(const std::string& device, const std::vector<WireDot>& dots,
                                  uint64_t now_us, const std::string& channel) {
  std::vector<TelemetryPoint> points;
  points.reserve(dots.size());
  for (const WireDot& dot : dots) {
    TelemetryPoint p;
    p.received_us = now_us;
    p.value = dot.value;
    p.value_text = dot.value_text;
    p.context = dot.context;
    p.has_timestamp = dot.has_timestamp;
    p.timestamp_ms = dot.timestamp_ms;
    p.channel = channel;
    points.push_back(std::move(p));
  }
  if (limits_.stored_bytes != TelemetryLimits::kAll) {
    // What the request adds, less what the full series it writes to drop for it.
    size_t added = 0;
    size_t freed = 0;
    std::map<std::string, size_t> per_series;
    for (size_t i = 0; i < dots.size(); ++i) {
      added += point_bytes(points[i]);
      // The count reaches 1 once per variable, so a new series is charged once however many dots
      // name it. series() looks up without inserting, where series_[device] would leave an empty
      // entry behind after a refusal.
      if (++per_series[dots[i].variable] == 1 && series(device, dots[i].variable) == nullptr) {
        added += series_bytes(device, dots[i].variable);
      }
    }
    for (const auto& [variable, count] : per_series) {
      const TelemetrySeries* s = series(device, variable);
      if (s == nullptr || s->size() + count <= limits_.points_per_series) continue;
      // The oldest points, which the trim below will drop: with a limit of 100, 98 stored and 5
      // coming, 98 + 5 - 100 = 3. The min matters when the request alone exceeds the limit, as no
      // more than the stored points can be credited.
      const size_t dropped = std::min(s->size(), s->size() + count - limits_.points_per_series);
      for (size_t i = 0; i < dropped; ++i) freed += point_bytes((*s)[i]);
    }
    // Added on both sides because the sizes are unsigned and freed may exceed added. With a limit
    // of 1000, 900 stored, 300 added and 260 freed, 1200 is not over 1260 and the request fits.
    if (stored_bytes_ + added > limits_.stored_bytes + freed) return false;
  }
  for (size_t i = 0; i < dots.size(); ++i) {
    auto& by_variable = series_[device];
    auto found = by_variable.find(dots[i].variable);
    if (found == by_variable.end()) {
      found = by_variable.emplace(dots[i].variable, TelemetrySeries()).first;
      stored_bytes_ += series_bytes(device, dots[i].variable);
    }
    TelemetrySeries& s = found->second;
    // Must come before the move, which may empty the point's texts and so change its cost.
    stored_bytes_ += point_bytes(points[i]);
    s.push_back(std::move(points[i]));
    // Called before the trim, so that the point is still in the series even when the limit is 0.
    if (on_point_) on_point_(device, dots[i].variable, s.back());
    while (s.size() > limits_.points_per_series) {
      stored_bytes_ -= point_bytes(s.front());
      s.pop_front();
    }
  }
  return true;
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
    what = "bad request " + shown(request);
  } else if (req.token != token_) {
    answer = "ERROR|invalid token";
    what = req.method + " " + log_word(req.device_label);
  } else if (req.method == "POST") {
    const bool stored = store_dots(req.device_label, req.dots, now_us, channel);
    what = "POST " + dots_stored(req.device_label, req.dots.size());
    answer = stored ? "OK" : "ERROR|storage full";
  } else {
    what = "LV " + log_word(req.device_label) + ":";
    // One "OK|" and value per variable, joined by '|' in the order asked. An unknown or empty
    // series gives null rather than an error, so a known variable followed by an unknown one ends
    // in "|OK|null".
    for (size_t i = 0; i < req.variables.size(); ++i) {
      const TelemetrySeries* s = series(req.device_label, req.variables[i]);
      if (i > 0) {
        answer += "|";
        what += ",";
      }
      what += log_word(req.variables[i]);
      answer += "OK|" + (s != nullptr && !s->empty() ? format_value(s->back().value) : "null");
    }
  }
  log_line(now_us, channel, what, answer);
  return answer;
}

std::string TelemetryService::answer_oversized_text(const std::string& head, uint64_t now_us,
                                                    const std::string& channel) {
  record(now_us, channel, check_oversized_text(head));
  std::string answer = "ERROR|request too long";
  log_line(now_us, channel,
           "request over " + std::to_string(kMaxTextRequestBytes) + " bytes " + shown(head),
           answer);
  return answer;
}

// Nothing is returned to the sender; the outcome shows in the log. The first reason found is kept:
// the parser's, then the method, then the token.
void TelemetryService::take_datagram(const std::string& payload, uint64_t now_us) {
  judge_text(payload, now_us, "udp");
  TextRequest req;
  std::string reason = parse_text_request(payload, &req);
  if (reason.empty() && req.method != "POST") reason = "not a POST";
  if (reason.empty() && req.token != token_) reason = "invalid token";
  if (!reason.empty()) {
    log_line(now_us, "udp", "bad datagram " + shown(payload), "dropped: " + reason);
    return;
  }
  const bool stored = store_dots(req.device_label, req.dots, now_us, "udp");
  log_line(now_us, "udp", "POST " + dots_stored(req.device_label, req.dots.size()),
           stored ? "stored" : "dropped: storage full");
}

// The event's name serves as the device label. When both name and body are bad, the log gives the
// parser's reason.
void TelemetryService::take_cloud_event(const std::string& name, const std::string& data,
                                        uint64_t now_us) {
  record(now_us, "cloud", check_cloud_event(name, data));
  std::vector<WireDot> dots;
  const std::string reason = parse_json_body(data, &dots);
  if (!reason.empty() || name.empty()) {
    log_line(now_us, "cloud", "bad event " + shown(name),
             "dropped: " + (reason.empty() ? std::string("no name") : log_text(reason)));
    return;
  }
  const bool stored = store_dots(name, dots, now_us, "cloud");
  log_line(now_us, "cloud", "event " + dots_stored(name, dots.size()),
           stored ? "stored" : "dropped: storage full");
}

// The tests run in the order prefix (404), token (401), then method and shape of the path (405),
// so a wrong token is answered before an unsupported method.
HttpResponse TelemetryService::answer_http(const HttpRequest& request, uint64_t now_us) {
  judge_http(request, now_us);
  HttpResponse response;
  std::string what = log_word(request.method) + " " + log_word(request.path);
  const std::string prefix = kApiPrefix;
  const auto token = request.headers.find("x-auth-token");
  if (request.path.rfind(prefix, 0) != 0) {
    response = json_response(404, "Not Found", json_detail("Not found."));
  } else if (token == request.headers.end() || token->second != token_) {
    response = json_response(401, "Unauthorized", json_detail("Invalid token."));
  } else {
    const std::string rest = request.path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (request.method == "POST" && slash == std::string::npos && !rest.empty()) {
      std::vector<WireDot> dots;
      const std::string reason = parse_json_body(request.body, &dots);
      if (!reason.empty()) {
        response = json_response(400, "Bad Request", json_detail(reason));
      } else if (!store_dots(rest, dots, now_us, "http")) {
        what = "POST " + dots_stored(rest, dots.size());
        response = json_response(507, "Insufficient Storage", json_detail("Storage full."));
      } else {
        what = "POST " + dots_stored(rest, dots.size());
        nlohmann::json body = nlohmann::json::object();
        for (const WireDot& dot : dots) {
          body[dot.variable] = nlohmann::json::array({{{"status_code", 201}}});
        }
        // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
        response = json_response(
            200, "OK", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    } else if (request.method == "GET" && slash != std::string::npos && rest.size() > 3 &&
               rest.compare(rest.size() - 3, 3, "/lv") == 0) {
      const std::string device = rest.substr(0, slash);
      // Leaves out the first slash and the closing "/lv": for "dev/temp/lv", 11 - 3 - 4 = 4
      // characters from position 4, "temp".
      const std::string variable = rest.substr(slash + 1, rest.size() - slash - 4);
      what = "LV " + log_word(device) + ":" + log_word(variable);
      const TelemetrySeries* s = series(device, variable);
      // A series can exist and be empty when points_per_series is 0, and back() on it would be
      // undefined.
      if (s == nullptr || s->empty()) {
        response = json_response(404, "Not Found", json_detail("Not found."));
      } else {
        response.content_type = "application/json";
        response.body = format_value(s->back().value);
        response.chunked = true;
      }
    } else {
      response = json_response(405, "Method Not Allowed", json_detail("Method not allowed."));
    }
  }
  log_line(now_us, "http", what, std::to_string(response.status) + " " + log_text(response.body));
  return response;
}

HttpResponse TelemetryService::answer_unreadable_http(const std::string& bytes, uint64_t now_us) {
  judge_unreadable_http(bytes, now_us);
  HttpResponse response = json_response(400, "Bad Request", json_detail("Malformed request."));
  log_line(now_us, "http", "malformed request", std::to_string(response.status));
  return response;
}

// Two limits appear here: the answer names kMaxHttpBodyBytes, the server's own, and the finding
// kMaxPayloadBytes, the client format's.
HttpResponse TelemetryService::answer_oversized_http(const HttpRequest& request, uint64_t now_us) {
  record(now_us, "http", check_oversized_http(request));
  HttpResponse response =
      json_response(413, "Payload Too Large",
                    json_detail("Body over " + std::to_string(kMaxHttpBodyBytes) + " bytes."));
  const auto length = request.headers.find("content-length");
  log_line(now_us, "http",
           log_word(request.method) + " " + log_word(request.path) + " body of " +
               log_word(length == request.headers.end() ? "?" : length->second, 24) + " bytes",
           std::to_string(response.status));
  return response;
}

// Null when the device or variable is unknown; asking does not create an entry. The pointer leads
// into series_, so it must not be used after clear().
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

// Counted afresh by walking the series, unlike stored_bytes_, which is kept as a running total.
size_t TelemetryService::point_count() const {
  size_t n = 0;
  for (const auto& d : series_) {
    for (const auto& v : d.second) n += v.second.size();
  }
  return n;
}

}  // namespace sim
