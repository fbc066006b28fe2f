// How a real-time run judges the device's Telemetry text requests: by the answer the device
// read on each connection, not by whether the connection was made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime_link.h"

namespace sim::run {
namespace {

// One step of the device's traffic on a connection.
struct Step {
  // Picks which call of TextSends the step becomes; a close carries no bytes.
  enum Kind { kWrite, kRead, kClose } kind;
  // Handle that tells connections apart. It may come back after a close, and then stands for a new
  // connection with a count of its own.
  int32_t conn;
  std::string bytes;  // written or read
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Totals over all connections of the row. In "connections apart", 2 reads OK, 1 reads an error
  // and 3 closes unread, which gives 1, 1, 1.
  uint32_t ok, failed, unanswered;
};

// The default is one whole request; rows pass their own bytes to split it or to write nothing.
Step write(int32_t conn, std::string bytes = "UA|POST|TOKEN|dev:Level_cm=>Level_cm:4.1|end") {
  return {Step::kWrite, conn, std::move(bytes)};
}
// A std::string keeps its length, so the row with a NUL inside delivers all six bytes.
Step answer(int32_t conn, std::string bytes) {
  return {Step::kRead, conn, std::move(bytes)};
}
Step close(int32_t conn) {
  return {Step::kClose, conn, ""};
}

// The status is what comes before the first '|', line end or NUL, joined over reads: "O" then "K|"
// is OK, while "OKAY" and "|OK" fail.
TEST(TextSends, EachRequestCountsByTheAnswerTheDeviceRead) {
  const std::vector<Case> cases = {
      {"OK", {write(1), answer(1, "OK"), close(1)}, 1, 0, 0},
      {"OK ended by a line end", {write(1), answer(1, "OK\r\n"), close(1)}, 1, 0, 0},
      {"OK and a value", {write(1), answer(1, "OK|21.5|OK|null"), close(1)}, 1, 0, 0},
      {"OK read in pieces", {write(1), answer(1, "O"), answer(1, "K|"), close(1)}, 1, 0, 0},
      {"OK ended by a NUL", {write(1), answer(1, std::string("OK\0xyz", 6)), close(1)}, 1, 0, 0},
      {"an error", {write(1), answer(1, "ERROR|invalid token"), close(1)}, 0, 1, 0},
      {"noise", {write(1), answer(1, "k$7Qz!pW"), close(1)}, 0, 1, 0},
      {"a longer status", {write(1), answer(1, "OKAY"), close(1)}, 0, 1, 0},
      {"an empty status", {write(1), answer(1, "|OK"), close(1)}, 0, 1, 0},
      {"a long noise that begins with OK",
       {write(1), answer(1, "OKxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx|OK"), close(1)},
       0,
       1,
       0},
      {"no answer", {write(1), close(1)}, 0, 0, 1},
      {"request in several writes", {write(1, "UA|POST"), write(1, "|end"), close(1)}, 0, 0, 1},
      {"no request: connected and closed", {close(1)}, 0, 0, 0},
      {"no request: a write of nothing", {write(1, ""), close(1)}, 0, 0, 0},
      {"no request: bytes read only", {answer(1, "OK"), close(1)}, 0, 0, 0},
      {"still open, answered", {write(1), answer(1, "OK")}, 1, 0, 0},
      {"still open, unanswered", {write(1)}, 0, 0, 1},
      {"connections apart",
       {write(1), write(2), answer(2, "OK"), answer(1, "ERROR|x"), close(2), write(3), close(1),
        close(3)},
       1,
       1,
       1},
      {"a handle used again after its close",
       {write(1), answer(1, "OK"), close(1), write(1), close(1)},
       1,
       0,
       1},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since most rows use handle 1 again.
    TextSends sends;
    for (const Step& s : c.steps) {
      const auto* data = reinterpret_cast<const uint8_t*>(s.bytes.data());
      // Only the size is passed, so the request's text cannot affect the verdict.
      if (s.kind == Step::kWrite) sends.wrote(s.conn, s.bytes.size());
      if (s.kind == Step::kRead) sends.read(s.conn, data, s.bytes.size());
      if (s.kind == Step::kClose) sends.closed(s.conn);
    }
    // Taken without closing what is left open: a lone write(1) must already count as unanswered.
    const TextSends::Counts n = sends.counts();
    EXPECT_EQ(n.ok, c.ok) << c.name;
    EXPECT_EQ(n.failed, c.failed) << c.name;
    EXPECT_EQ(n.unanswered, c.unanswered) << c.name;
  }
}

}  // namespace
}  // namespace sim::run
