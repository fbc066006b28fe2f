// The Telemetry HTTP answers: the transport's sendData (status line) and get (last-value body)
// against a server that answers with the fuzzer's bytes, in one piece or two with a gap, and
// the answer parsers on the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "TmConstants.h"
#include "TmHttp.h"
#include "TmHttpAnswer.h"
#include "fuzz_check.h"
#include "tm_fuzz_peer.h"

namespace {

constexpr char kToken[] = "DEVT-Fuzz0123456789abcdefghijklmnop";
constexpr char kPayload[] = "{\"Level_cm\":{\"value\":1}}";

// The parsers on a text held in a block of its exact size.
void ParseAlone(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  (void)tmHttpStatusIsSuccess(copy.get());
  (void)tmHttpLastValue(copy.get());
}

// The status line as sendData reads it from an answer that came in one piece: up to and with
// its line feed, at most 63 bytes, as a text.
std::string StatusLine(const std::string& answer) {
  const size_t lf = answer.find('\n');
  std::string line = answer.substr(0, lf == std::string::npos ? answer.size() : lf + 1);
  return std::string(line.substr(0, 63).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool post = in.ConsumeBool();
  const bool two_pieces = in.ConsumeBool();
  const uint64_t gap_us = in.ConsumeIntegralInRange<uint64_t>(0, 3000) * 1000;
  const std::string answer = in.ConsumeRemainingBytesAsString();
  ParseAlone(answer);

  fuzz::AnswerPeer peer;
  peer.request_end = post ? "}}\r\n" : "\r\n\r\n";
  fuzz::ResetNetwork(peer, TELEMETRY_HTTP_PORT);
  if (two_pieces && answer.size() > 1) {
    const size_t cut = answer.size() / 2;
    peer.first = answer.substr(0, cut);
    peer.second = answer.substr(cut);
    peer.gap_us = gap_us;
  } else {
    peer.first = answer;
  }
  const bool oracle = peer.second.empty();

  TmHTTP http(fuzz::kTmHost, TELEMETRY_HTTP_PORT, USER_AGENT, kToken);
  http.setDebug((size & 1) != 0);  // the traced paths echo the answer
  if (post) {
    const bool ok = http.sendData("d", "d", kPayload, nullptr);
    if (oracle && ok != (!answer.empty() && tmHttpStatusIsSuccess(StatusLine(answer).c_str()))) {
      fuzz::Fail("sendData judged the status line otherwise than its parser");
    }
  } else {
    const float v = http.get("d", "Level_cm");
    // Judged on its first 699 bytes, as a text; only a 2xx answer gives a value.
    const std::string judged = std::string(answer.substr(0, MAX_BUFFER_SIZE - 1).c_str());
    if (oracle && !fuzz::SameFloat(v, ERROR_VALUE) &&
        !fuzz::SameFloat(v, tmHttpLastValue(judged.c_str()))) {
      fuzz::Fail("get read another value than its parser");
    }
  }
  if (sim::device().net().open_connections() != 0) fuzz::Fail("a socket was left open");
  return 0;
}
