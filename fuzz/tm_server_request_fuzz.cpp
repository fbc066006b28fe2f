// The Telemetry server's readers of its clients' requests: the text request parser, the HTTP
// request parser, the JSON body parser and the rules that judge each request, driven through
// the service the in-process peer and the standalone server share. A few requests an input,
// raw or wrapped in a request of the right form with the account token (so that the fuzzer
// reaches the store and the answers), on a service with small limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "sim/peers/telemetry_service.h"

namespace {

constexpr char kToken[] = "DEVT-Fuzz0123456789abcdefghijklmnop";
constexpr int kRequestsPerInput = 8;
constexpr size_t kMaxRequestBytes = sim::kMaxHttpHeadBytes + 4 + sim::kMaxHttpBodyBytes + 1;

enum Op {
  kTextRaw,        // the bytes as a text request
  kTextPost,       // the bytes as the dots of a text POST
  kTextLastValue,  // the bytes as the variables of a text last-value request
  kDatagram,       // the bytes as a datagram
  kHttpRaw,        // the bytes as an HTTP request
  kHttpPost,       // the bytes as the body of an HTTP POST
  kHttpLastValue,  // the bytes as the variable of an HTTP last-value request
  kCloudEvent,     // a name, then the bytes as the event's data
  kLastOp = kCloudEvent,
};

bool Printable(const std::string& text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void CheckText(const std::string& answer) {
  if (answer.rfind("OK", 0) != 0 && answer.rfind("ERROR|", 0) != 0) {
    fuzz::Fail("a text answer is neither OK nor ERROR");
  }
  if (!Printable(answer)) fuzz::Fail("a text answer is not printable");
}

void CheckHttp(const sim::HttpResponse& response) {
  const std::string bytes = sim::http_response_bytes(response);
  if (bytes.rfind("HTTP/1.1 " + std::to_string(response.status) + " ", 0) != 0) {
    fuzz::Fail("a response without its status line");
  }
  double value = 0;
  if (response.chunked ? !sim::parse_value_text(response.body, &value)
                       : !nlohmann::json::accept(response.body)) {
    fuzz::Fail("an HTTP answer's body is neither a value nor JSON");
  }
}

// An HTTP request's bytes as a transport hands them over: answered once whole, refused when
// bad or too large, waited for otherwise.
void Http(sim::TelemetryService& service, const std::string& bytes, uint64_t now) {
  sim::HttpRequest request;
  switch (sim::parse_http_request(bytes, &request)) {
    case sim::HttpParse::kComplete:
      CheckHttp(service.answer_http(request, now));
      break;
    case sim::HttpParse::kBad:
      CheckHttp(service.answer_unreadable_http(bytes, now));
      break;
    case sim::HttpParse::kTooLarge:
      if (request.body.size() != 0) fuzz::Fail("a request too large came with its body");
      CheckHttp(service.answer_oversized_http(request, now));
      break;
    case sim::HttpParse::kIncomplete:
      if (bytes.size() > kMaxRequestBytes) fuzz::Fail("waiting for a request past the limits");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::TelemetryLimits limits;
  limits.log_lines = 16;
  limits.findings = 16;
  limits.points_per_series = 8;
  limits.stored_bytes = 32768;
  sim::TelemetryService service(kToken, limits);
  std::vector<std::string> lines;
  // FUZZ_TRACE=1 in the environment prints the service's log, to look into one input.
  static const bool trace = getenv("FUZZ_TRACE") != nullptr;
  service.set_log_callback([&lines](const std::string& line) {
    if (trace) fprintf(stderr, "%s\n", line.c_str());
    lines.push_back(line);
  });
  uint64_t findings = 0;
  service.set_finding_callback([&findings](const sim::TelemetryFinding& f) {
    ++findings;
    if (!Printable(f.message)) fuzz::Fail("a finding is not printable");
  });
  const std::string text_head = std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>";
  const std::string lv_head = std::string("TelemetryDevice/3.2|LV|") + kToken + "|dev:";

  for (int i = 0; i < kRequestsPerInput && in.remaining_bytes() > 0; ++i) {
    const auto op = static_cast<Op>(in.ConsumeIntegralInRange<int>(0, kLastOp));
    const std::string name = op == kCloudEvent ? in.ConsumeRandomLengthString(64) : "";
    const std::string bytes = in.ConsumeRandomLengthString(kMaxRequestBytes);
    const uint64_t now = static_cast<uint64_t>(i) + 1;
    const uint64_t logged = service.requests_logged();
    const uint64_t judged = findings;
    switch (op) {
      case kTextRaw:
        CheckText(bytes.size() > sim::kMaxTextRequestBytes
                      ? service.answer_oversized_text(bytes, now, "tcp")
                      : service.answer_text(bytes, now, "tcp"));
        break;
      case kTextPost:
        CheckText(service.answer_text(text_head + bytes + "|end", now, "tcp"));
        break;
      case kTextLastValue:
        CheckText(service.answer_text(lv_head + bytes + "|end", now, "tcp"));
        break;
      case kDatagram:
        service.take_datagram(bytes, now);
        break;
      case kHttpRaw:
        Http(service, bytes, now);
        break;
      case kHttpPost:
        Http(service,
             std::string("POST /api/v1.6/devices/dev HTTP/1.1\r\nX-Auth-Token: ") + kToken +
                 "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes,
             now);
        break;
      case kHttpLastValue:
        Http(service,
             "GET /api/v1.6/devices/dev/" + bytes + "/lv HTTP/1.1\r\nX-Auth-Token: " + kToken +
                 "\r\n\r\n",
             now);
        break;
      case kCloudEvent:
        service.take_cloud_event(name, bytes, now);
        break;
    }

    // The body parser keeps its limits whatever it is given.
    std::vector<sim::WireDot> dots;
    if (sim::parse_json_body(bytes, &dots).empty() &&
        (bytes.size() > sim::kMaxHttpBodyBytes ||
         !sim::json_nesting_within(bytes, sim::kMaxJsonDepth) || dots.size() > sim::kMaxDots)) {
      fuzz::Fail("a body past the limits was read");
    }
    // One line for a request handled, none for one still incomplete; one finding at most.
    if (service.requests_logged() > logged + 1) fuzz::Fail("a request logged twice");
    if (findings > judged + 1) fuzz::Fail("a request judged twice");
    if (service.requests_logged() != lines.size()) fuzz::Fail("a log line not heard");
  }

  for (const std::string& line : lines) {
    // "<twelve digits> <channel> <what> -> <answer>", printable, one arrow before the answer.
    if (!Printable(line) || line.size() < 13 || line.find_first_not_of("0123456789") != 12 ||
        line.find(" -> ") == std::string::npos || line.find(" -> ") != line.rfind(" -> ")) {
      fuzz::Fail("a log line out of its format");
    }
  }
  if (service.log().size() > limits.log_lines || service.findings().size() > limits.findings ||
      service.stored_bytes() > limits.stored_bytes) {
    fuzz::Fail("the service keeps more than its limits");
  }
  for (const std::string& device : service.devices()) {
    for (const std::string& variable : service.variables(device)) {
      if (service.series(device, variable)->size() > limits.points_per_series) {
        fuzz::Fail("a series longer than its limit");
      }
    }
  }
  return 0;
}
