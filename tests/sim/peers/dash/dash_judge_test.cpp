// The Dash server as a judge of the device's protocol discipline: device traffic fed to the
// service with its send and arrival times, and the findings it must (and must not) make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/peers/dash_service.h"
#include "sim/peers/dash_wire.h"

namespace sim {
namespace {

using dash::encode;
using dash::list;
using dash::response;

// The tests give this token to the service and Device::login sends it by default, so a login is
// refused when a case passes another one.
constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";
// Times here are in microseconds: 50 * kMs is the 50.000 ms that a finding prints.
constexpr uint64_t kMs = 1000;

// Records what the service sends and closes, in order. The connection number of a sent frame is
// dropped, so a test using several connections can't tell from `sent` which one got the answer.
struct Capture : DashServiceLink {
  std::vector<std::string> sent;
  std::vector<uint64_t> closed;
  void send(uint64_t /*conn*/, const std::string& bytes) override { sent.push_back(bytes); }
  void close(uint64_t conn) override { closed.push_back(conn); }
};

// A scripted device: opens connections and sends frames at given send and arrival times.
class Device {
 public:
  // Keeps a reference, so the service must outlive the device.
  explicit Device(DashService& s) : s_(s) {}
  void open(uint64_t conn, uint64_t at) { s_.on_open(conn, at); }
  // The send time comes before the arrival time here, but on_data takes the arrival first. Both
  // are uint64_t, so swapping them would compile and quietly turn the pacing cases round.
  void send(uint64_t conn, const std::string& bytes, uint64_t sent, uint64_t arrived) {
    s_.on_data(conn, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), arrived, sent);
  }
  // No time on the way: the frame arrives the moment it is sent.
  void send(uint64_t conn, const std::string& bytes, uint64_t at) { send(conn, bytes, at, at); }
  // Uses up message id 1, which is why the cases number their own messages from 2. It does not
  // check that the login was accepted.
  void login(uint64_t conn, uint64_t at, const char* token = kToken) {
    open(conn, at);
    send(conn, encode(dash::kHwLogin, 1, token), at);
  }
  // A paced message whose content is fixed, so that a case varies just its id and its time.
  void vw(uint64_t conn, uint16_t id, uint64_t at) {
    send(conn, encode(dash::kHardware, id, list({"vw", "12", "1"})), at);
  }

 private:
  DashService& s_;
};

// The traffic also gets the service, so that a case can change its options before the login or
// play the server's side, such as an operator's write or a closed connection.
struct JudgeCase {
  const char* name;
  std::function<void(Device&, DashService&)> traffic;
  const char* finding;  // a part of the only finding's message; null: no finding
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) {
  *os << c.name;
}

// A case may cause one finding at most, so its times must keep clear of the other rules: the id
// used twice, for instance, is sent 100 ms apart to satisfy pacing.
std::vector<JudgeCase> Cases() {
  return {
      {"a clean session: profile, writes, pings, answers",
       [](Device& d, DashService&) {
         // The paced messages go at 67, 134 and 201 ms, each 67 ms after the last. The ping at 150
         // and the response at 202 would break the 66 ms gap if they counted.
         d.login(1, 0);
         d.send(1, encode(dash::kInternal, 2, list({"ver", "1"})), 67 * kMs);
         d.vw(1, 3, 134 * kMs);
         d.send(1, encode(dash::kPing, 4, ""), 150 * kMs);  // pings are not paced
         d.vw(1, 5, 201 * kMs);
         d.send(1, response(77, 200), 202 * kMs);
       },
       nullptr},
      {"a message before the login",
       [](Device& d, DashService&) {
         d.open(1, 0);
         d.vw(1, 2, 10 * kMs);
       },
       "HARDWARE id=2 before the login was answered"},
      {"a message while the login waits for its answer",
       [](Device& d, DashService& s) {
         s.options().login = DashLoginAnswer::kSilent;
         d.login(1, 0);
         d.send(1, encode(dash::kInternal, 2, list({"ver", "1"})), 100 * kMs);
       },
       "INTERNAL id=2 before the login was answered"},
      {"an id used twice",
       [](Device& d, DashService&) {
         d.login(1, 0);
         d.vw(1, 2, 100 * kMs);
         d.vw(1, 2, 200 * kMs);
       },
       "id 2 used again by HARDWARE"},
      {"an id used again 100 messages later, past the first 64 ids",
       [](Device& d, DashService&) {
         d.login(1, 0);
         // Ids 2 to 101 make 100 pings, so the next use of id 2 comes exactly 100 messages after
         // its first.
         for (uint16_t id = 2; id < 102; ++id) d.send(1, encode(dash::kPing, id, ""), id * kMs);
         d.send(1, encode(dash::kPing, 2, ""), 200 * kMs);
       },
       "id 2 used again by PING, 100 messages after its last use"},
      {"70 distinct ids, none again",
       [](Device& d, DashService&) {
         d.login(1, 0);
         for (uint16_t id = 2; id < 72; ++id) d.send(1, encode(dash::kPing, id, ""), id * kMs);
       },
       nullptr},
      {"the same id on two connections",
       [](Device& d, DashService&) {
         d.login(1, 0);
         d.vw(1, 2, 100 * kMs);
         d.login(2, 6000 * kMs);
         d.vw(2, 2, 6100 * kMs);
       },
       nullptr},
      {"replies to one command share its id",
       [](Device& d, DashService& s) {
         d.login(1, 0);
         // The replies carry id 1, which the device's own login used too. They must count as
         // answers to the server's command, not as reuse, and they stay 70 ms apart for pacing.
         s.operator_write(50 * kMs, 9, "1");
         s.run_due(50 * kMs);  // the server's HARDWARE takes id 1
         d.send(1, encode(dash::kHardware, 1, list({"vw", "12", "1"})), 120 * kMs);
         d.send(1, encode(dash::kHardware, 1, list({"vw", "2", "got 1"})), 190 * kMs);
       },
       nullptr},
      {"paced messages 50 ms apart",
       [](Device& d, DashService&) {
         d.login(1, 0);
         d.vw(1, 2, 100 * kMs);
         d.vw(1, 3, 150 * kMs);
       },
       "HARDWARE id=3 sent 50.000 ms after the previous paced message"},
      {"paced messages exactly 66 ms apart",
       [](Device& d, DashService&) {
         d.login(1, 0);
         d.vw(1, 2, 100 * kMs);
         d.vw(1, 3, 166 * kMs);
       },
       nullptr},
      {"sent apart, bunched on the way",
       [](Device& d, DashService&) {
         d.login(1, 0);
         // Sent 70 ms apart but arriving 1 ms apart: pacing is judged by the send times, so delay
         // on the way is not held against the device.
         d.send(1, encode(dash::kHardware, 2, list({"vw", "2", "a"})), 100 * kMs, 300 * kMs);
         d.send(1, encode(dash::kHardware, 3, list({"vw", "2", "b"})), 170 * kMs, 301 * kMs);
       },
       nullptr},
      {"sent together, spread on the way",
       [](Device& d, DashService&) {
         d.login(1, 0);
         d.send(1, encode(dash::kHardware, 2, list({"vw", "2", "a"})), 100 * kMs, 130 * kMs);
         d.send(1, encode(dash::kHardware, 3, list({"vw", "2", "b"})), 101 * kMs, 330 * kMs);
       },
       "sent 1.000 ms after the previous paced message"},
      {"a body above 1024 bytes",
       [](Device& d, DashService&) {
         d.login(1, 0);
         // The body is "vw", "2" and 1020 characters with two separators: 2 + 1 + 1 + 1 + 1020 =
         // 1025, one byte over the limit.
         d.send(1, encode(dash::kHardware, 2, list({"vw", "2", std::string(1020, 'x')})),
                100 * kMs);
       },
       "has a body of 1025 bytes"},
      {"two attempts within 5 s of a refused login",
       [](Device& d, DashService&) {
         // One retry after a failure is allowed: the attempt at 1 s passes, and the one at 2 s is
         // the second within 5 s of the failure at 0.
         d.login(1, 0, "ffffffffffffffffffffffffffffffff");
         d.login(2, 1000 * kMs, "ffffffffffffffffffffffffffffffff");
         d.login(3, 2000 * kMs, "ffffffffffffffffffffffffffffffff");
       },
       "a second connection attempt within 5 s of a failed login at 0.000"},
      {"connections without a login, back to back",
       [](Device& d, DashService& s) {
         // Opened at 250, 500, 750 and 1000 ms, and closed 10 microseconds later without a login,
         // which counts as a failure. The third is the second attempt after 0.250; the fourth must
         // not add another finding.
         for (uint64_t conn = 1; conn <= 4; ++conn) {
           d.open(conn, conn * 250 * kMs);
           s.on_closed(conn, conn * 250 * kMs + 10);
         }
       },
       "a second connection attempt within 5 s of a failed login at 0.250"},
      {"an unanswered login retried every 5 s",
       [](Device& d, DashService& s) {
         s.options().login = DashLoginAnswer::kSilent;
         // Logins at 5, 10, 15 and 20 s, each closed 3 s later. After the close at 8 s, the next
         // attempts are at 10 and 15 s, so just one falls within 5 s.
         for (uint64_t conn = 1; conn <= 4; ++conn) {
           d.login(conn, conn * 5000 * kMs);
           s.on_closed(conn, conn * 5000 * kMs + 3000 * kMs);
         }
       },
       nullptr},
  };
}

class DashJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(DashJudgeTest, FindsWhatAStrictServerHoldsAgainstTheDevice) {
  const JudgeCase& c = GetParam();
  DashPeerOptions o;
  o.token = kToken;
  o.ping_interval_ms = 0;
  DashService service(o);
  Capture link;
  service.set_link(&link);
  Device device(service);
  c.traffic(device, service);

  std::string all;
  for (const DashFinding& f : service.findings()) all += f.message + "\n";
  if (c.finding == nullptr) {
    EXPECT_TRUE(service.findings().empty()) << all;
    return;
  }
  // Stops the test unless there is exactly one finding, so the indexing below is in range.
  ASSERT_EQ(service.findings().size(), 1u) << all;
  EXPECT_NE(service.findings()[0].message.find(c.finding), std::string::npos) << all;
  // Every finding is also in the frame log, beside the frames.
  bool logged = false;
  for (const std::string& line : service.frame_log()) {
    logged |= line.find("FINDING " + service.findings()[0].message) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Traffic, DashJudgeTest, ::testing::ValuesIn(Cases()));

// A message before the login is refused with status 5, not acted on (nothing is stored), and
// its connection closed: what follows on it is not read. A response is not answered.
TEST(DashJudge, AMessageBeforeTheLoginIsRefusedAndIgnored) {
  DashPeerOptions o;
  o.token = kToken;
  o.ping_interval_ms = 0;
  DashService service(o);
  Capture link;
  service.set_link(&link);
  Device d(service);
  d.open(1, 0);
  d.send(1, encode(dash::kHardware, 7, list({"vw", "1", "3500"})), 10 * kMs);
  // Had this valid login been read, logins_accepted would be 1 below.
  d.send(1, encode(dash::kHwLogin, 1, kToken), 20 * kMs);  // too late: the server has closed
  d.open(2, 30 * kMs);
  // A response before the login brings a finding and a close but no answer, hence one frame sent
  // against two closes and two findings.
  d.send(2, response(3, 200), 40 * kMs);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], response(7, dash::kNotAuthenticated));
  EXPECT_EQ(link.closed, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(service.value(1).has_value());
  EXPECT_EQ(service.logins_accepted(), 0u);
  EXPECT_EQ(service.findings().size(), 2u);
}

// Ids come round after 65535 messages on a long connection: a use far back is no reuse.
TEST(DashJudge, AnIdComesRoundAgainAfterTheCounterWraps) {
  DashPeerOptions o;
  o.token = kToken;
  o.ping_interval_ms = 0;
  DashService service(o);
  Capture link;
  service.set_link(&link);
  Device d(service);
  d.login(1, 0);
  uint64_t t = 0;
  for (uint32_t n = 0; n < 65536; ++n) {
    t += 10000 * kMs;
    // The last of the 65536 pings has n = 65535 and so id 2 again, 65535 messages after the first
    // ping used it.
    d.send(1, encode(dash::kPing, static_cast<uint16_t>(n % 65535 + 2), ""), t);
  }
  // The message is evaluated just when the check fails, so findings()[0] is not touched on an
  // empty list.
  EXPECT_TRUE(service.findings().empty()) << service.findings()[0].message;
}

}  // namespace
}  // namespace sim
