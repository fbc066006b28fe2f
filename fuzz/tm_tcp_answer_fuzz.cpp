// The Telemetry plain-TCP answers: the transport's sendData, get and getMultipleValues against a
// server that answers with the fuzzer's bytes (in one piece, or two with a gap), and the answer
// parsers on the same bytes. An answer in one piece must be judged on its first 699 bytes
// exactly as the parsers judge that text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "TmAnswer.h"
#include "TmConstants.h"
#include "TmTcp.h"
#include "fuzz_check.h"
#include "tm_fuzz_peer.h"

namespace {

constexpr char kToken[] = "DEVT-Fuzz0123456789abcdefghijklmnop";
constexpr char kPayload[] = "TelemetryDevice/3.2|POST|T|d:d=>Level_cm:1|end";
constexpr char kLabels[] = "Level_cm,,Rssi,SigS";

bool SameMap(const tcpMap& a, const tcpMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !fuzz::SameFloat(ia->second, ib->second)) return false;
  }
  return true;
}

// The parsers on a text held in a block of its exact size.
void ParseAlone(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  (void)tmAnswerIsOk(copy.get());
  (void)tmParseLastValue(copy.get());
  const tcpMap values = tmParseMultipleValues(copy.get());
  const tcpMap errors = tmErrorValuesFor(copy.get());
  // Every position stands for at least one field of the text.
  const size_t fields = text.size() + 1;
  if (!values.empty() && static_cast<size_t>(values.rbegin()->first) >= fields) {
    fuzz::Fail("a value at a position past the answer's fields");
  }
  if (!errors.empty() && static_cast<size_t>(errors.rbegin()->first) >= fields) {
    fuzz::Fail("a label at a position past the list's labels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int op = in.ConsumeIntegralInRange<int>(0, 2);
  const bool two_pieces = in.ConsumeBool();
  const uint64_t gap_us = in.ConsumeIntegralInRange<uint64_t>(0, 3000) * 1000;
  const std::string answer = in.ConsumeRemainingBytesAsString();
  ParseAlone(answer);

  fuzz::AnswerPeer peer;
  fuzz::ResetNetwork(peer, TELEMETRY_TCP_PORT);
  if (two_pieces && answer.size() > 1) {
    const size_t cut = answer.size() / 2;
    peer.first = answer.substr(0, cut);
    peer.second = answer.substr(cut);
    peer.gap_us = gap_us;
  } else {
    peer.first = answer;
  }
  // What the transport judges when the whole answer has arrived at once: its first 699 bytes,
  // as a text (up to its first NUL).
  const std::string judged = std::string(answer.substr(0, MAX_BUFFER_SIZE - 1).c_str());
  const bool oracle = peer.second.empty();

  TmTCP tcp(fuzz::kTmHost, TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  tcp.setDebug((size & 1) != 0);  // the traced paths print the answer
  switch (op) {
    case 0: {
      const bool ok = tcp.sendData("d", "d", kPayload, nullptr);
      if (oracle && ok != (!answer.empty() && tmAnswerIsOk(judged.c_str()))) {
        fuzz::Fail("sendData judged the answer otherwise than its parser");
      }
      break;
    }
    case 1: {
      const float v = tcp.get("d", "Level_cm");
      const float want = answer.empty() ? ERROR_VALUE : tmParseLastValue(judged.c_str());
      if (oracle && !fuzz::SameFloat(v, want)) fuzz::Fail("get read another value");
      break;
    }
    default: {
      const tcpMap values = tcp.getMultipleValues("d", kLabels);
      const tcpMap want =
          answer.empty() ? tmErrorValuesFor(kLabels) : tmParseMultipleValues(judged.c_str());
      if (oracle && !SameMap(values, want)) fuzz::Fail("getMultipleValues read other values");
      break;
    }
  }
  if (sim::device().net().open_connections() != 0) fuzz::Fail("a socket was left open");
  return 0;
}
