// The in-process Telemetry peer: sessions on the simulated network in virtual time.
#include "sim/peers/telemetry_peer.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

// Plays the Telemetry server inside a simulation: listeners gather bytes into requests, hand them
// to one shared TelemetryService and send back its answers, altered by the current fault mode.
// Each accepted TCP connection gets a session that handles one request and ignores later data. TCP
// answers leave through deliver(), which adds the slow mode's delay. Datagrams and cloud events go
// straight to the service, past the fault modes. Listeners work only between attach() and
// detach(), while cloud events are taken when collect_cloud_events() is called.
TimeUs now_us() {
  return device().clock().now();
}

}  // namespace

// --- plain-TCP text protocol ---

class TelemetryPeer::TextListener : public TcpService {
 public:
  explicit TextListener(TelemetryPeer* peer) : peer_(peer) {}

  std::unique_ptr<TcpSession> accept(std::shared_ptr<TcpConnection> conn) override {
    if (peer_->fault_ == TelemetryFault::kRefuse) {
      peer_->service_.note(now_us(), "tcp", "connection refused");
      return nullptr;
    }
    return std::make_unique<Session>(peer_, std::move(conn));
  }

 private:
  class Session : public TcpSession {
   public:
    Session(TelemetryPeer* peer, std::shared_ptr<TcpConnection> conn)
        : peer_(peer), conn_(std::move(conn)), alive_(std::make_shared<bool>(true)) {}
    ~Session() override { *alive_ = false; }

    void on_data(const uint8_t* data, size_t len) override {
      // This also protects the subtraction below: request_ reaches 65,537 bytes only in the call
      // that sets handled_, so the room left is at least one byte.
      if (handled_) return;  // one request per connection
      // Never more than one byte past the limit: enough to know that it was passed.
      request_.append(reinterpret_cast<const char*>(data),
                      std::min(len, kMaxTextRequestBytes + 1 - request_.size()));
      ++generation_;
      // Tested before the terminator, so an overlong request is refused even if its last kept
      // bytes are "|end"; exactly 65,536 bytes still pass.
      if (request_.size() > kMaxTextRequestBytes) {
        handled_ = true;
        peer_->deliver(conn_, peer_->service_.answer_oversized_text(request_, now_us(), "tcp"),
                       true);
        return;
      }
      if (text_request_complete(request_)) {
        handle();
        return;
      }
      // Wait for more bytes; handle what came once the line has been quiet long enough.
      const uint64_t generation = generation_;
      std::weak_ptr<bool> alive = alive_;
      // Each arrival starts its own timer and outdates the earlier ones. With an idle time of 200
      // ms and data at 0 and 150 ms, the timer at 200 finds generation 1 against 2 and returns;
      // the one at 350 handles the request.
      device().scheduler().at(now_us() + peer_->options_.idle_request_us,
                              [this, alive, generation] {
                                // expired() has to come first: the session may be gone by now, and
                                // the other two tests read its members.
                                if (alive.expired() || generation != generation_ || handled_)
                                  return;
                                handle();
                              });
    }

   private:
    void handle() {
      handled_ = true;
      TelemetryService& service = peer_->service_;
      const TimeUs now = now_us();
      switch (peer_->fault_) {
        case TelemetryFault::kError:
          // Judged but not passed to answer_text, so the refused request stores no dots.
          service.judge_text(request_, now, "tcp");
          service.note(now, "tcp", "request refused by fault");
          peer_->deliver(conn_, "ERROR|" + peer_->options_.error_reason, false);
          return;
        case TelemetryFault::kSilence:
          // The request is processed as usual and only its answer is dropped; the connection stays
          // open, so the client is left waiting.
          service.answer_text(request_, now, "tcp");
          service.note(now, "tcp", "answer withheld by fault");
          return;
        case TelemetryFault::kGarbled:
          service.answer_text(request_, now, "tcp");
          service.note(now, "tcp", "answer garbled by fault");
          peer_->deliver(conn_, peer_->garble(conn_->id()), false);
          return;
        default:
          peer_->deliver(conn_, service.answer_text(request_, now, "tcp"), false);
          return;
      }
    }

    TelemetryPeer* peer_;
    std::shared_ptr<TcpConnection> conn_;
    // The session holds the sole strong reference and its timers hold weak ones, so destroying the
    // session expires them.
    std::shared_ptr<bool> alive_;
    std::string request_;
    uint64_t generation_ = 0;
    bool handled_ = false;
  };

  TelemetryPeer* peer_;
};

// --- HTTP API ---

class TelemetryPeer::HttpListener : public TcpService {
 public:
  explicit HttpListener(TelemetryPeer* peer) : peer_(peer) {}

  std::unique_ptr<TcpSession> accept(std::shared_ptr<TcpConnection> conn) override {
    if (peer_->fault_ == TelemetryFault::kRefuse) {
      peer_->service_.note(now_us(), "http", "connection refused");
      return nullptr;
    }
    return std::make_unique<Session>(peer_, std::move(conn));
  }

 private:
  class Session : public TcpSession {
   public:
    Session(TelemetryPeer* peer, std::shared_ptr<TcpConnection> conn)
        : peer_(peer), conn_(std::move(conn)) {}

    // Parses the whole buffer afresh after each arrival, with no idle timer. The buffer stops at
    // 16,384 + 4 + 65,536 = 81,924 bytes, where the room left is zero and cannot wrap.
    void on_data(const uint8_t* data, size_t len) override {
      if (handled_) return;
      // A whole request is at most its head and body limits; past them it is bad or too large.
      bytes_.append(reinterpret_cast<const char*>(data),
                    std::min(len, kMaxHttpHeadBytes + 4 + kMaxHttpBodyBytes - bytes_.size()));
      HttpRequest request;
      const HttpParse state = parse_http_request(bytes_, &request);
      if (state == HttpParse::kIncomplete) return;
      handled_ = true;
      TelemetryService& service = peer_->service_;
      const TimeUs now = now_us();
      // Bad and oversized requests are answered before the fault switch, so once a connection is
      // accepted only the slow mode affects them.
      if (state == HttpParse::kBad) {
        peer_->deliver(conn_, http_response_bytes(service.answer_unreadable_http(bytes_, now)),
                       true);
        return;
      }
      if (state == HttpParse::kTooLarge) {
        peer_->deliver(conn_, http_response_bytes(service.answer_oversized_http(request, now)),
                       true);
        return;
      }
      switch (peer_->fault_) {
        case TelemetryFault::kError: {
          HttpResponse error;
          error.status = 500;
          error.reason = "Internal Server Error";
          error.body = json_detail(peer_->options_.error_reason);
          service.judge_http(request, now);
          // The method came from the client, so it is escaped here; note() logs its text as given.
          service.note(now, "http", log_word(request.method) + " refused by fault");
          peer_->deliver(conn_, http_response_bytes(error), true);
          return;
        }
        case TelemetryFault::kSilence:
          service.answer_http(request, now);
          service.note(now, "http", "answer withheld by fault");
          return;
        case TelemetryFault::kGarbled:
          service.answer_http(request, now);
          service.note(now, "http", "answer garbled by fault");
          peer_->deliver(conn_, peer_->garble(conn_->id()), true);
          return;
        default:
          peer_->deliver(conn_, http_response_bytes(service.answer_http(request, now)), true);
          return;
      }
    }

   private:
    TelemetryPeer* peer_;
    std::shared_ptr<TcpConnection> conn_;
    std::string bytes_;
    bool handled_ = false;
  };

  TelemetryPeer* peer_;
};

// --- UDP datagrams ---

class TelemetryPeer::DatagramListener : public UdpService {
 public:
  explicit DatagramListener(TelemetryService* service) : service_(service) {}
  void on_datagram(uint16_t, const uint8_t* data, size_t len) override {
    service_->take_datagram(std::string(reinterpret_cast<const char*>(data), len), now_us());
  }

 private:
  TelemetryService* service_;
};

// --- the peer ---

TelemetryPeer::TelemetryPeer(std::string token, TelemetryPeerOptions options)
    : service_(std::move(token), options.limits),
      options_(std::move(options)),
      text_(std::make_unique<TextListener>(this)),
      http_(std::make_unique<HttpListener>(this)),
      datagrams_(std::make_unique<DatagramListener>(&service_)) {}

// The network was given plain pointers to the listeners, so they are withdrawn before the members
// that own them are destroyed.
TelemetryPeer::~TelemetryPeer() {
  detach();
}

void TelemetryPeer::attach(const std::string& host, IPAddress ip) {
  detach();
  Network& net = device().net();
  if (!host.empty()) net.add_host(host, ip);
  net.listen_tcp(ip, options_.text_port, text_.get());
  net.listen_udp(ip, options_.text_port, datagrams_.get());
  net.listen_tcp(ip, options_.http_port, http_.get());
  ip_ = ip;
  attached_ = true;
}

void TelemetryPeer::detach() {
  if (!attached_) return;
  Network& net = device().net();
  net.unlisten(ip_, options_.text_port);
  net.unlisten(ip_, options_.http_port);
  attached_ = false;
}

void TelemetryPeer::deliver(const std::shared_ptr<TcpConnection>& conn, const std::string& answer,
                            bool close_after) {
  const TimeUs delay = fault_ == TelemetryFault::kSlow ? options_.slow_answer_us : 0;
  if (delay != 0) service_.note(now_us(), close_after ? "http" : "tcp", "answer delayed by fault");
  // Captures a copy of the answer and a shared hold on the connection, but neither peer nor
  // session, so a delayed answer can still run after those are gone.
  auto send = [conn, answer, close_after] {
    conn->send(answer);
    if (close_after) conn->close();
  };
  if (delay == 0) {
    send();
  } else {
    device().scheduler().at(now_us() + delay, send);
  }
}

// Printable noise from a small generator seeded by the connection number: the same run gives
// the same bytes. It never begins with a status the client would accept.
std::string TelemetryPeer::garble(uint64_t conn_id) const {
  uint32_t state = static_cast<uint32_t>(conn_id * 2654435761u) ^ 0x5bd1e995u;
  std::string out = "~";
  for (int i = 0; i < 23; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top byte modulo 94 plus 0x21 stays within 0x21 to 0x7e, printable and without spaces:
    // 255 gives 67, then 100, the letter d.
    out += static_cast<char>(0x21 + (state >> 24) % 0x5e);
  }
  return out;
}

size_t TelemetryPeer::collect_cloud_events() {
  const std::vector<PublishedEvent>& events = device().cloud().events;
  if (events.size() < cloud_seen_) cloud_seen_ = 0;  // the device was reset
  size_t taken = 0;
  // Stops at the first unfinished event to keep the order: with done, done, pending, done, two are
  // consumed now and the next call resumes at the third. An undelivered event is consumed too, but
  // not counted.
  while (cloud_seen_ < events.size() && events[cloud_seen_].done) {
    const PublishedEvent& ev = events[cloud_seen_++];
    if (!ev.delivered) continue;
    // The event's own time serves as receive time, so collecting late does not shift the stored
    // points.
    service_.take_cloud_event(ev.name, ev.data, ev.at);
    ++taken;
  }
  return taken;
}

}  // namespace sim
