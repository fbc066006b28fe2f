// Real-time runs: the address option, what a run leaves out of its scenario, and the device's
// link that sends the given services over real sockets and the rest to the in-process peers.
#include "sim/run/realtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "TmConstants.h"
#include "deployment_config.h"
#include "realtime_frames.h"
#include "realtime_link.h"
#include "sim/device.h"
#include "sim/realtime.h"
#include "sim/scenario/time_text.h"
#include "sim/socket_backend.h"

namespace sim::run {

namespace {

// The Dash port compiled into the firmware (its setup logs in there).
constexpr uint16_t kDashPort = 80;
constexpr uint16_t kTelemetryPort = TELEMETRY_TCP_PORT;

// What the device exchanged with one real server.
struct Traffic {
  uint32_t connects = 0;
  uint32_t failed_connects = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t datagrams = 0;
  // Connections on which the server had more to send while the device's receive window was
  // full: it sent faster than the device read.
  uint32_t held_back_connections = 0;
  // The Telemetry service's: its text requests on kTelemetryPort, each judged by its answer,
  // since a connection that was made says nothing of whether the send got through.
  bool text_protocol = false;
  TextSends sends;
  // The Dash service's and the endpoints it redirects to: the frames the device read.
  bool dash_protocol = false;
  DashFrameTally frames;
};

// The endpoints reached by redirects that the reports name one by one; the traffic with any
// further ones is counted together, so that a chain of redirects cannot grow the record.
constexpr size_t kOtherEndpointsNamed = 16;
constexpr const char* kFurtherEndpoints = "further endpoints";

uint32_t key_of(IPAddress ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

std::string dotted(IPAddress ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// Sends the sockets of the mapped service names over the real backend and everything else to
// the in-memory network, so that a service not given keeps its in-process peer. A name that
// neither knows (a redirect's host) resolves on the host machine and is reached for real.
// Handles of its own, far above the in-memory network's, so that a firmware socket left over
// after the run never names a live socket of a later run.
class RoutingBackend final : public SocketBackend {
 public:
  RoutingBackend(RealSocketBackend& real, SocketBackend& memory) : real_(real), memory_(memory) {}

  // The address the real backend gives a mapped service name: its sockets go the real way and
  // their traffic is counted in `traffic`.
  void route_real(IPAddress ip, Traffic* traffic) { real_ips_[key_of(ip)] = traffic; }

  // The traffic with real endpoints that no service maps, by "address:port".
  const std::map<std::string, Traffic>& others() const { return others_; }
  // Told of the pin writes read on the endpoints redirects lead to.
  void tell_writes(const DashWriteListener* listener) { writes_ = listener; }

  IPAddress resolve(const char* host) override {
    if (const IPAddress ip = real_.resolve(host)) return ip;
    // The in-process peers' names, with their faults of resolution.
    if (host == nullptr || device().net().knows_host(host)) return memory_.resolve(host);
    const IPAddress text_ip = memory_.resolve(host);  // dotted-decimal text is its own address
    if (text_ip && device().net().serves(text_ip)) return text_ip;
    return real_.resolve_unmapped(host);
  }

  int32_t tcp_connect(IPAddress ip, uint16_t port) override {
    Traffic* traffic = traffic_of(ip, port);
    SocketBackend& b = traffic != nullptr ? static_cast<SocketBackend&>(real_) : memory_;
    const int32_t inner = b.tcp_connect(ip, port);
    if (traffic != nullptr) ++(inner >= 0 ? traffic->connects : traffic->failed_connects);
    if (inner < 0) return -1;
    const int32_t handle = next_handle_++;
    TextSends* sends = traffic != nullptr && traffic->text_protocol && port == kTelemetryPort
                           ? &traffic->sends
                           : nullptr;
    tcp_[handle] = Route{&b, inner, traffic, sends, {}, false};
    return handle;
  }
  bool tcp_open(int32_t handle) override {
    const Route* r = tcp(handle);
    return r != nullptr && r->backend->tcp_open(r->inner);
  }
  size_t tcp_readable(int32_t handle) override {
    const Route* r = tcp(handle);
    return r != nullptr ? r->backend->tcp_readable(r->inner) : 0;
  }
  size_t tcp_read(int32_t handle, uint8_t* buf, size_t len) override {
    Route* r = tcp(handle);
    if (r == nullptr) return 0;
    const size_t n = r->backend->tcp_read(r->inner, buf, len);
    if (r->traffic == nullptr) return n;
    r->traffic->bytes_received += n;
    if (r->sends != nullptr) r->sends->read(handle, buf, n);
    if (r->traffic->dash_protocol) r->traffic->frames.read(r->cursor, buf, n);
    if (!r->held_back && real_.tcp_held_back(r->inner)) {
      r->held_back = true;
      ++r->traffic->held_back_connections;
    }
    return n;
  }
  size_t tcp_write(int32_t handle, const uint8_t* buf, size_t len) override {
    const Route* r = tcp(handle);
    if (r == nullptr) return 0;
    const size_t n = r->backend->tcp_write(r->inner, buf, len);
    if (r->traffic != nullptr) r->traffic->bytes_sent += n;
    if (r->sends != nullptr) r->sends->wrote(handle, n);
    return n;
  }
  void tcp_close(int32_t handle) override {
    const auto it = tcp_.find(handle);
    if (it == tcp_.end()) return;
    it->second.backend->tcp_close(it->second.inner);
    if (it->second.sends != nullptr) it->second.sends->closed(handle);
    tcp_.erase(it);
  }
  bool tcp_wait_readable(int32_t handle, TimeUs deadline) override {
    const Route* r = tcp(handle);
    // A stale handle waits out the deadline, as the in-memory network does for one.
    return r != nullptr ? r->backend->tcp_wait_readable(r->inner, deadline)
                        : memory_.tcp_wait_readable(-1, deadline);
  }

  // A UDP socket is bound on both ways at once: where a datagram goes is known only when it
  // is sent.
  int32_t udp_bind(uint16_t port) override {
    const int32_t mem = memory_.udp_bind(port);
    if (mem < 0) return -1;
    const int32_t real = real_.udp_bind(port);
    const int32_t handle = next_handle_++;
    udp_[handle] = {mem, real};
    return handle;
  }
  int udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
               size_t len) override {
    const auto it = udp_.find(handle);
    if (it == udp_.end()) return -1;
    Traffic* traffic = traffic_of(ip, port);
    if (traffic == nullptr) return memory_.udp_send(it->second.first, ip, port, buf, len);
    const int n = real_.udp_send(it->second.second, ip, port, buf, len);
    if (n > 0) {
      ++traffic->datagrams;
      traffic->bytes_sent += static_cast<uint64_t>(n);
    }
    return n;
  }
  void udp_close(int32_t handle) override {
    const auto it = udp_.find(handle);
    if (it == udp_.end()) return;
    memory_.udp_close(it->second.first);
    real_.udp_close(it->second.second);
    udp_.erase(it);
  }

 private:
  struct Route {
    SocketBackend* backend;
    int32_t inner;
    Traffic* traffic;               // null for the in-memory network
    TextSends* sends;               // the Telemetry service's text requests; null for other traffic
    DashFrameTally::Cursor cursor;  // where the Dash frames read stand
    bool held_back;                 // counted in traffic->held_back_connections
  };

  // Null for an address of the in-memory network.
  Traffic* traffic_of(IPAddress ip, uint16_t port) {
    const auto it = real_ips_.find(key_of(ip));
    if (it != real_ips_.end()) return it->second;
    if (!real_.reaches(ip)) return nullptr;
    std::string at = dotted(ip) + ":" + std::to_string(port);
    if (others_.count(at) == 0 && others_.size() >= kOtherEndpointsNamed) at = kFurtherEndpoints;
    Traffic& t = others_[at];
    t.dash_protocol = true;  // only the Dash service redirects
    t.frames.tell_writes(writes_);
    return &t;
  }
  Route* tcp(int32_t handle) {
    const auto it = tcp_.find(handle);
    return it == tcp_.end() ? nullptr : &it->second;
  }

  const DashWriteListener* writes_ = nullptr;
  RealSocketBackend& real_;
  SocketBackend& memory_;
  std::map<uint32_t, Traffic*> real_ips_;
  std::map<std::string, Traffic> others_;
  std::map<int32_t, Route> tcp_;
  std::map<int32_t, std::pair<int32_t, int32_t>> udp_;  // in-memory and real handles
  int32_t next_handle_ = 1 << 30;
};

Json traffic_json(const std::string& at, const Traffic& t) {
  Json j{{"server", at},
         {"connects", t.connects},
         {"failed_connects", t.failed_connects},
         {"bytes_sent", t.bytes_sent},
         {"bytes_received", t.bytes_received},
         {"datagrams", t.datagrams}};
  j["held_back_connections"] = t.held_back_connections;
  if (t.text_protocol) {
    const TextSends::Counts c = t.sends.counts();
    j["sends"] = Json{{"answered_ok", c.ok}, {"failed", c.failed}, {"unanswered", c.unanswered}};
  }
  if (t.dash_protocol) {
    j["frames"] = Json{{"received", t.frames.frames()},
                       {"kept_limit", t.frames.kept_limit()},
                       {"kept", t.frames.kept()},
                       {"not_kept", t.frames.not_kept()}};
  }
  return j;
}

std::string count(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// "the first 32 are kept in summary.json (realtime.dash.frames), 1200 more counted only"
std::string kept_text(const DashFrameTally& f, const std::string& where) {
  if (f.frames() == 0) return "";
  std::string l = f.not_kept() == 0 ? "all are kept"
                                    : "the first " + std::to_string(f.kept().size()) + " are kept";
  l += " in summary.json (" + where + ".frames)";
  if (f.not_kept() > 0) l += ", " + std::to_string(f.not_kept()) + " more counted only";
  return l;
}

// `where`: the traffic's place in summary.json, for the kept frames.
std::string traffic_text(const char* service, const std::string& at, const Traffic& t,
                         const std::string& where) {
  std::string l = std::string("  ") + service;
  l.resize(15, ' ');
  l += "real server " + at + ": " + count(t.connects, "connection") + " (" +
       std::to_string(t.failed_connects) + " refused or failed), " + count(t.bytes_sent, "byte") +
       " sent, " + std::to_string(t.bytes_received) + " received";
  if (t.datagrams > 0) l += ", " + count(t.datagrams, "datagram");
  l += "\n";
  if (t.text_protocol) {
    const TextSends::Counts c = t.sends.counts();
    l += "    sends: " + std::to_string(c.ok) + " answered OK, " + std::to_string(c.failed) +
         " failed (an error or garbled answer), " + std::to_string(c.unanswered) + " unanswered\n";
  }
  if (t.dash_protocol && t.frames.frames() > 0) {
    l += "    frames: " + std::to_string(t.frames.frames()) + " read from the server; " +
         kept_text(t.frames, where) + "\n";
  }
  if (t.held_back_connections > 0) {
    l += "    held back: on " + std::to_string(t.held_back_connections) + " of " +
         std::to_string(t.connects) + " connections" +
         " the server sent faster than the device read, and waited at its receive window\n";
  }
  return l;
}

}  // namespace

void TextSends::wrote(int32_t conn, size_t n) {
  if (n > 0) open_[conn].requested = true;
}

void TextSends::read(int32_t conn, const uint8_t* data, size_t n) {
  constexpr size_t kKept = 16;  // the status field and what ends it
  const auto it = open_.find(conn);
  if (it == open_.end() || !it->second.requested) return;  // no request: no answer to judge
  std::string& answer = it->second.answer;
  answer.append(reinterpret_cast<const char*>(data), std::min(n, kKept - answer.size()));
}

void TextSends::closed(int32_t conn) {
  const auto it = open_.find(conn);
  if (it == open_.end()) return;
  count(it->second, closed_);
  open_.erase(it);
}

TextSends::Counts TextSends::counts() const {
  Counts c = closed_;
  for (const auto& [conn, x] : open_) count(x, c);
  return c;
}

void TextSends::count(const Exchange& x, Counts& c) {
  if (!x.requested) return;
  if (x.answer.empty()) {
    ++c.unanswered;
    return;
  }
  // The status field ends at a bar, a line end or a NUL, as the device's parser reads it.
  const std::string_view answer(x.answer);
  const std::string_view status =
      answer.substr(0, answer.find_first_of(std::string_view("|\r\n\0", 4)));
  ++(status == "OK" ? c.ok : c.failed);
}

std::optional<ServiceAddress> parse_service_address(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long n = std::strtol(port.c_str(), nullptr, 10);
  if (n < 1 || n > 65535) return std::nullopt;
  return ServiceAddress{text.substr(0, colon), static_cast<uint16_t>(n)};
}

std::vector<std::string> realtime_notices(const Scenario& sc, const RealtimeSettings& rt) {
  std::vector<std::string> notes;
  if (!rt.enabled || !rt.dash) return notes;
  const DashSettings& d = sc.dash;
  if (d.token || d.login != DashSettings::Login::Check || d.ping_interval_ms || !d.stored.empty()) {
    notes.push_back("the scenario's [dash] settings are ignored: the Dash server at " +
                    rt.dash->text() + " has its own");
  }
  if (!sc.operator_writes.empty()) {
    notes.push_back("the scenario's " + std::to_string(sc.operator_writes.size()) +
                    " operator writes are ignored: write from the Dash server at " +
                    rt.dash->text() + " (dash-server --write SECONDS:PIN=VALUE)");
  }
  return notes;
}

struct RealtimeLink::Impl {
  explicit Impl(const RealtimeSettings& s) : settings(s), routing(real, memory_backend()) {
    dash.dash_protocol = true;
    dash.frames.tell_writes(&writes);
    routing.tell_writes(&writes);
    if (s.dash) map(SAMPLER_DASH_HOST, kDashPort, *s.dash, &dash);
    telemetry.text_protocol = true;
    if (s.telemetry) map(SAMPLER_TELEMETRY_HOST, kTelemetryPort, *s.telemetry, &telemetry);
    set_socket_backend(&routing);
  }
  ~Impl() { set_socket_backend(nullptr); }

  static SocketBackend& memory_backend() {
    set_socket_backend(nullptr);
    return socket_backend();
  }
  void map(const char* name, uint16_t port, const ServiceAddress& at, Traffic* traffic) {
    real.map_service(name, port, RealEndpoint{at.host, at.port});
    routing.route_real(real.resolve(name), traffic);
  }

  // Setup ends with the first login; one accepted before a restart, by the Dash server or where
  // a redirect led, made the run a logged-in one.
  bool login_accepted() const {
    if (dash.frames.login_accepted()) return true;
    for (const auto& [at, traffic] : routing.others()) {
      if (traffic.frames.login_accepted()) return true;
    }
    return false;
  }

  RealtimeSettings settings;
  DashWriteListener writes;  // set by the run; before `routing`, which points at it
  RealSocketBackend real;
  RoutingBackend routing;
  RealtimePacer pacer;
  Traffic dash, telemetry;
};

RealtimeLink::RealtimeLink(const RealtimeSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}

RealtimeLink::~RealtimeLink() = default;

void RealtimeLink::on_dash_write(std::function<void(const std::string&)> told) {
  impl_->writes = std::move(told);
}

void RealtimeLink::start_pacing() {
  impl_->pacer.start();
}

Json RealtimeLink::summary() const {
  const RealtimeSettings& s = impl_->settings;
  Json others = Json::array();
  for (const auto& [at, traffic] : impl_->routing.others()) {
    others.push_back(traffic_json(at, traffic));
  }
  return Json{
      {"note", "virtual time followed the wall clock: timings and output are not reproducible"},
      {"dash", s.dash ? traffic_json(s.dash->text(), impl_->dash) : Json("in-process")},
      {"telemetry",
       s.telemetry ? traffic_json(s.telemetry->text(), impl_->telemetry) : Json("in-process")},
      {"others", others},
      {"unmapped_refused", impl_->real.unmapped_refused()}};
}

std::string RealtimeLink::summary_text() const {
  const RealtimeSettings& s = impl_->settings;
  std::string o;
  if (s.dash) o += traffic_text("dash", s.dash->text(), impl_->dash, "realtime.dash");
  if (s.telemetry) {
    o += traffic_text("telemetry", s.telemetry->text(), impl_->telemetry, "realtime.telemetry");
  }
  // Endpoints the device reached by a name it was sent to (a redirect).
  for (const auto& [at, traffic] : impl_->routing.others()) {
    o += traffic_text("other", at, traffic, "realtime.others");
  }
  if (const uint64_t refused = impl_->real.unmapped_refused()) {
    o += "  other        " + count(refused, "name") + " refused: new addresses past the first " +
         std::to_string(RealSocketBackend::kMaxUnmappedAddresses) + " the device was sent to\n";
  }
  if (s.dash || s.telemetry) {
    // What an analysis of a real-time run is built on, and what it cannot know.
    o += "  seen         the analysis sees the real servers only through the device: the "
         "operator's writes it read, the answers it got; not what a server logged, stored or "
         "held for a device offline, nor other devices\n";
  }
  return o;
}

std::optional<std::string> RealtimeLink::login_wait(TimeUs waited_us) const {
  const RealtimeSettings& s = impl_->settings;
  if (!s.dash || impl_->login_accepted()) return std::nullopt;
  const Traffic& t = impl_->dash;
  return "not logged in to the Dash server at " + s.dash->text() + " after " +
         scenario::format_duration(waited_us) + ": " + count(t.connects, "connection") + ", " +
         std::to_string(t.failed_connects) + " refused or failed, " +
         (t.frames.frames() == 0 ? std::string("no frame read")
                                 : count(t.frames.frames(), "frame") + " read") +
         "; the firmware waits in setup until a login is accepted";
}

std::vector<RealtimeLink::Finding> RealtimeLink::findings(bool in_setup) const {
  const RealtimeSettings& s = impl_->settings;
  std::vector<Finding> out;
  if (s.dash && in_setup && !impl_->login_accepted()) {
    const Traffic& t = impl_->dash;
    std::string m = "the device never logged in to the Dash server at " + s.dash->text() +
                    " and was still in setup at the end: on " + count(t.connects, "connection") +
                    " (" + std::to_string(t.failed_connects) + " refused or failed) it read ";
    if (t.frames.frames() == 0) {
      m += "no frame from the server";
    } else {
      m += count(t.frames.frames(), "frame") + " (" + megabytes(t.bytes_received) +
           ") from the server";
      const std::optional<uint16_t> answer = t.frames.login_answer();
      m += answer ? ", its login answered with status " + std::to_string(*answer)
                  : ", no answer to its login among them";
      m += "; " + kept_text(t.frames, "realtime.dash");
    }
    out.push_back({"realtime_no_login", m});
  }
  const size_t window = impl_->real.receive_window;
  const auto held_back = [&out, window](const char* service, const std::string& at,
                                        const Traffic& t) {
    if (t.held_back_connections == 0) return;
    std::string m = std::string("the ") + service + " server at " + at +
                    " sent faster than the device read: on " +
                    std::to_string(t.held_back_connections) + " of " + std::to_string(t.connects) +
                    " connections it was held back at the " + std::to_string(window) +
                    "-byte receive window (" + megabytes(t.bytes_received) + " read)";
    out.push_back({"realtime_held_back", m});
  };
  if (s.dash) held_back("Dash", s.dash->text(), impl_->dash);
  if (s.telemetry) held_back("Telemetry", s.telemetry->text(), impl_->telemetry);
  for (const auto& [at, traffic] : impl_->routing.others()) held_back("other", at, traffic);
  if (const uint64_t refused = impl_->real.unmapped_refused()) {
    out.push_back({"realtime_unmapped_refused",
                   "the device was sent to more than " +
                       std::to_string(RealSocketBackend::kMaxUnmappedAddresses) +
                       " addresses that no service maps: " + count(refused, "name") +
                       " of further ones did not resolve"});
  }
  return out;
}

}  // namespace sim::run
