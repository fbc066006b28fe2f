// The console's web server on cpp-httplib.
#include "sim/dashboard/console_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "sim/dashboard/assets.h"
#include "sim/dashboard/request_gate.h"

namespace sim::dashboard {

namespace {

using Json = nlohmann::json;

// Serves the console over HTTP by joining a RequestGate, which listens and collects whole
// requests, to httplib, which routes them and forms the answers. A gate worker wraps its
// GateRequest in a GateStream and runs it through GatedHttp; the pre-routing handler checks the
// request's source and token, then a route parses the input and calls the ConsoleSource model. A
// page on /events keeps its worker for as long as the channel is open. The routes must stand
// before the gate starts its workers, and stopping must be set before the gate is stopped, because
// the gate joins those workers.
void refuse(httplib::Response& res, const Refusal& r) {
  res.status = r.status;
  res.set_content(Json{{"error", r.message}}.dump(), "application/json");
}

void accepted(httplib::Response& res) {
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
}

// Constant-time comparison, so that the time of a refusal says nothing of the token.
bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and no early exit, so diff ends at zero only when every byte
  // matched: "ab" against "ac" leaves 'b' ^ 'c' = 1.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// For a family other than IPv4 and IPv6 the ip becomes empty and the port keeps the caller's
// value.
void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// httplib reads the request the gate holds whole, and writes its answer to the connection.
class GateStream final : public httplib::Stream {
 public:
  explicit GateStream(GateRequest& r) : r_(r) {}
  bool is_readable() const override { return at_ < r_.bytes().size(); }
  bool is_writable() const override { return r_.writable(); }
  ssize_t read(char* ptr, size_t size) override {
    // Past the last byte n is 0, which httplib takes as the end of the stream. The request is
    // already whole, so a read never waits on the socket.
    const size_t n = std::min(size, r_.bytes().size() - at_);
    std::copy_n(r_.bytes().data() + at_, n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // GateRequest::write sends all of the bytes or fails, so a partial count is never reported.
    return r_.write(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getpeername(r_.fd(), reinterpret_cast<sockaddr*>(&a), &n) == 0) address_of(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(r_.fd(), reinterpret_cast<sockaddr*>(&a), &n) == 0) address_of(a, ip, port);
  }
  socket_t socket() const override { return r_.fd(); }

 private:
  GateRequest& r_;
  size_t at_ = 0;
};

// httplib's routing and answers, for one whole request at a time; the gate listens. Its
// streamed answers go on only while its listening socket looks open, which no longer is its
// own: it is marked open while the gate serves.
class GatedHttp final : public httplib::Server {
 public:
  // Runs one request through httplib on the calling worker. The true asks for the connection to
  // close after the answer, since the gate hands over one request per connection.
  void answer(GateRequest& r) {
    GateStream stream(r);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
  // The 0 is only a mark that differs from INVALID_SOCKET; this class does not listen on it. With
  // the mark gone, httplib ends streamed answers.
  void serving(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

// "/events?token=x" gives "/events"; without a '?' find returns npos and substr keeps the whole
// target.
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

struct ConsoleServer::Impl {
  ConsoleSource& model;
  ServerOptions options;
  GatedHttp http;
  std::unique_ptr<RequestGate> gate;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};  // push channels open

  Impl(ConsoleSource& m, ServerOptions o) : model(m), options(std::move(o)) {}

  // An empty token admits every request, which the constructor permits only when bound to
  // 127.0.0.1. Otherwise the token comes as a Bearer header or as ?token=; a wrong header still
  // leaves the parameter to be tried.
  bool authorised(const httplib::Request& req) const {
    if (options.token.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0 && same_token(header.substr(7), options.token)) return true;
    return req.has_param("token") && same_token(req.get_param_value("token"), options.token);
  }

  void routes() {
    http.set_payload_max_length(options.gate.limits.max_body_bytes);
    // Runs ahead of every route. The source is judged before the token, and Handled ends the
    // request with the refusal already written, so no route sees a refused request.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const RequestSource source{
          req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
          req.get_header_value("Sec-Fetch-Site"), req.get_header_value("Content-Type")};
      if (const auto r = refuse_source(source, options.bind, port)) {
        refuse(res, *r);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res, {401, "this console needs its access token"});
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
      // A run about to power on has no state yet; it comes within moments.
      model.wait_started(std::chrono::seconds(10));
      res.set_content(model.state_json(), "application/json");
    });
    // Older terminal lines: ?before=N (a line's number over the run) and ?count=M (1 to 2000,
    // default 500).
    http.Get("/terminal", [this](const httplib::Request& req, httplib::Response& res) {
      const auto number = [&](const char* key) -> std::optional<uint64_t> {
        if (!req.has_param(key)) return std::nullopt;
        const std::string v = req.get_param_value(key);
        // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615, so stoull cannot overflow. Checking for digits first also keeps
        // out signs and spaces, which stoull would accept.
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
          return std::nullopt;
        }
        return std::stoull(v);
      };
      const auto before = number("before");
      if (!before) return refuse(res, {400, "give ?before=N, the number of a terminal line"});
      // A missing count becomes 500, while one that is present but malformed stays empty and is
      // refused below, not quietly replaced by the default.
      const auto count = req.has_param("count") ? number("count") : std::optional<uint64_t>(500);
      if (!count || *count == 0 || *count > TerminalLines::kPageLines) {
        return refuse(res, {400, "?count= takes 1 to 2000 lines"});
      }
      res.set_content(model.older_lines(*before, static_cast<size_t>(*count)), "application/json");
    });
    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { push(res); });
    http.Post("/pin", [this](const httplib::Request& req, httplib::Response& res) {
      // The parser gives either a Refusal or the parsed value, and the model may still refuse the
      // value. /speed and /action follow the same two steps.
      const auto w = parse_pin_write(req.body);
      if (const Refusal* r = std::get_if<Refusal>(&w)) return refuse(res, *r);
      if (const auto r = model.write_pin(std::get<PinWrite>(w))) return refuse(res, *r);
      accepted(res);
    });
    http.Post("/sample", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.body.empty()) return refuse(res, {400, "sample now takes no body"});
      // Sampling now is a write of "1" to pin 9, so it takes the same path through the model as
      // /pin.
      if (const auto r = model.write_pin({9, "1"})) return refuse(res, *r);
      accepted(res);
    });
    http.Post("/speed", [this](const httplib::Request& req, httplib::Response& res) {
      const auto s = parse_speed(req.body);
      if (const Refusal* r = std::get_if<Refusal>(&s)) return refuse(res, *r);
      if (const auto r = model.set_speed(std::get<scenario::Speed>(s))) return refuse(res, *r);
      accepted(res);
    });
    http.Post("/action", [this](const httplib::Request& req, httplib::Response& res) {
      const auto a = parse_action(req.body);
      if (const Refusal* r = std::get_if<Refusal>(&a)) return refuse(res, *r);
      if (const auto r = model.act(std::get<scenario::ConsoleAction>(a))) return refuse(res, *r);
      accepted(res);
    });
    http.Get("/scenario.toml", [this](const httplib::Request&, httplib::Response& res) {
      const auto text = model.saved_scenario();
      if (const Refusal* r = std::get_if<Refusal>(&text)) return refuse(res, *r);
      res.set_header("Content-Disposition", "attachment; filename=\"console_scenario.toml\"");
      res.set_content(std::get<std::string>(text), "application/toml; charset=utf-8");
    });
    http.Post("/end", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.body.empty()) return refuse(res, {400, "ending the run takes no body"});
      if (const auto r = model.end_run()) return refuse(res, *r);
      accepted(res);
    });
    // Last: the routes match in order, and this pattern would take the ones above.
    http.Get(R"(/|/[a-z.-]+)", [](const httplib::Request& req, httplib::Response& res) {
      const Asset* a = find_asset(req.path);
      if (a == nullptr) {
        refuse(res, {404, "no such page"});
        return;
      }
      // Every asset is text.
      res.set_content(std::string(a->body), std::string(a->content_type) + "; charset=utf-8");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // A body means that refuse() has already explained the error; only bare statuses set by
      // httplib get a JSON message here.
      if (!res.body.empty()) return;
      if (res.status == 413) return refuse(res, {413, "the body is too long"});
      refuse(res, {res.status, res.status == 404 ? "no such request" : "refused"});
    });
  }

  // Server-Sent Events: the whole state first, then what changed, each message at most ten
  // times a second (the model publishes no oftener); a comment line keeps a quiet line alive.
  // Once a page has been told that the run is over, its channel closes.
  void push(httplib::Response& res) {
    // Counts first and compares after, so two pages arriving together cannot both take the last
    // place. With max_pages 4, a fifth page makes it 5, is refused and gives the place back.
    if (++streams > options.max_pages) {
      --streams;
      return refuse(res, {503, "too many pages follow this run; close one"});
    }
    // Shared because the provider outlives this call and httplib stores it in a copyable
    // std::function.
    auto cursor = std::make_shared<ConsoleSource::Cursor>();
    res.set_header("Cache-Control", "no-store");
    // httplib calls the provider repeatedly until it reports done or returns false. The last
    // callback frees the page's place however the stream ended.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) {
          if (stopping) return false;
          // Tested before waiting: a cursor that has seen the end gets nothing newer, and done()
          // finishes the chunked answer properly.
          if (cursor->saw_end) {
            sink.done();
            return true;
          }
          // The one second limit also bounds how long a worker can stay here before it looks at
          // stopping again. Writing on a quiet line shows when the page has gone.
          if (!model.wait_newer(*cursor, std::chrono::milliseconds(1000))) {
            const std::string keep = ": quiet\n\n";
            return sink.write(keep.data(), keep.size());
          }
          const std::string text = "data: " + model.message(*cursor) + "\n\n";
          return sink.write(text.data(), text.size());
        },
        [this](bool) { --streams; });
  }
};

ConsoleServer::ConsoleServer(ConsoleSource& model, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(model, options)) {
  if (options.bind != "127.0.0.1" && options.token.empty()) {
    throw ServerError("serving on " + options.bind + " needs an access token (--token)");
  }
  impl_->routes();
  // A copy, because the worker count is derived here from max_pages: 4 pages give 4 * 2 + 8 = 16
  // workers, and a negative max_pages counts as 0 and gives 8.
  GateOptions gate = options.gate;
  // Each page holds a worker; there are enough besides for a browser's other connections.
  gate.workers = static_cast<size_t>(std::max(options.max_pages, 0)) * 2 + 8;
  impl_->http.serving(true);
  try {
    impl_->gate =
        std::make_unique<RequestGate>(options.bind, options.port, gate, [this](GateRequest& r) {
          // GateRequest refuses to wait for a writable socket once its answer deadline has passed,
          // so the deadline is lifted before the long stream starts. The query is cut off first
          // because the token may be in it.
          if (path_of(r.target()) == "/events") {
            r.lift_answer_deadline();
          }
          impl_->http.answer(r);
        });
  } catch (const GateError& e) {
    throw ServerError("cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                      ": " + e.what());
  }
  // Asks the gate for the port really bound, which differs from options.port when that is 0.
  impl_->port = impl_->gate->port();
}

ConsoleServer::~ConsoleServer() {
  stop();
}

uint16_t ConsoleServer::port() const {
  return static_cast<uint16_t>(impl_->port);
}

std::string ConsoleServer::address() const {
  return "http://" + impl_->options.bind + ":" + std::to_string(port()) + "/";
}

void ConsoleServer::stop() {
  if (!impl_->gate || impl_->stopping) return;
  // The pages open now get the last state first (the run's end), for a little while at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Waits only when the model is over, since only then will the open channels close by themselves;
  // it looks every 10 ms and gives up after 2 seconds.
  while (impl_->streams > 0 && impl_->model.over() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set before gate->stop(), which joins the workers: a push channel leaves its loop by seeing
  // this flag.
  impl_->stopping = true;
  impl_->http.serving(false);
  impl_->gate->stop();
}

}  // namespace sim::dashboard
