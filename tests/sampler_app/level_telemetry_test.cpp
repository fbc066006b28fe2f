// The level telemetry cycle: one send of three dots per even minute not yet handled, and the
// depth that gates scheduled samples, brought up to date only by a cycle.
#include <memory>
#include <string>
#include <vector>

#include "deployment_config.h"
#include "firmware_fixture.h"
#include "sim/network.h"

namespace sampler_test {
namespace {

// A Telemetry server that records each text payload with its arrival time and answers "OK".
class RecordingTelemetryServer : public sim::TcpService {
 public:
  struct Payload {
    sim::TimeUs at;
    std::string text;
  };
  std::vector<Payload> payloads;

  std::unique_ptr<sim::TcpSession> accept(std::shared_ptr<sim::TcpConnection> conn) override {
    return std::make_unique<Session>(this, std::move(conn));
  }

 private:
  class Session : public sim::TcpSession {
   public:
    Session(RecordingTelemetryServer* server, std::shared_ptr<sim::TcpConnection> conn)
        : server_(server), conn_(std::move(conn)) {}
    void on_data(const uint8_t* data, size_t len) override {
      buffer_.append(reinterpret_cast<const char*>(data), len);
      if (buffer_.size() >= 4 && buffer_.compare(buffer_.size() - 4, 4, "|end") == 0) {
        server_->payloads.push_back({sim::device().clock().now(), buffer_});
        buffer_.clear();
        conn_->send("OK");
      }
    }

   private:
    RecordingTelemetryServer* server_;
    std::shared_ptr<sim::TcpConnection> conn_;
    std::string buffer_;
  };
};

constexpr int64_t k10h00 = 1781258400;  // 2026-06-12 10:00:00 UTC, minute 0 of the hour
const IPAddress kServerIp(192, 0, 2, 90);

class LevelTelemetry : public FirmwareTest {
 protected:
  // Powers on with the wall clock at `wall_start` and the Telemetry server on the network.
  void BootAt(int64_t wall_start) {
    sim::DeviceProfile p;
    p.wall_clock_start_s = wall_start;
    Boot(p);
    auto& net = sim::device().net();
    net.add_host(SAMPLER_TELEMETRY_HOST, kServerIp);
    net.listen_tcp(kServerIp, 9012, &server);
    state = oldState = IDLE_STATE;
  }

  // Passes of loop() with the platform's overhead between them, until `seconds` have passed.
  void RunFor(uint32_t seconds) {
    auto& d = sim::device();
    const sim::TimeUs end = d.clock().now() + uint64_t{seconds} * 1'000'000u;
    while (d.clock().now() < end) {
      loop();
      d.spend(d.cost().loop_overhead_us);
    }
  }

  // Minutes of the hour at which payloads arrived.
  std::vector<int> SendMinutes() {
    std::vector<int> out;
    for (const auto& p : server.payloads) {
      const int64_t wall = wall_start_ + static_cast<int64_t>(p.at / 1'000'000u);
      out.push_back(static_cast<int>((wall / 60) % 60));
    }
    return out;
  }

  void SetUp() override {}
  void StartAt(int64_t wall) {
    wall_start_ = wall;
    BootAt(wall);
  }

  RecordingTelemetryServer server;
  int64_t wall_start_ = 0;
};

TEST_F(LevelTelemetry, SendsThreeDotsOncePerEvenMinuteButNotAtMinuteZeroAfterStart) {
  StartAt(k10h00);  // minute 0: Time_old starts at 0, so the first cycle is at minute 2
  RunFor(5 * 60 + 30);

  EXPECT_EQ(SendMinutes(), (std::vector<int>{2, 4}));
  ASSERT_FALSE(server.payloads.empty());
  const std::string id = sim::device().device_id();
  EXPECT_EQ(server.payloads[0].text, std::string("TelemetryDevice/3.2|POST|") +
                                         SAMPLER_TELEMETRY_TOKEN + "|" + id + ":" + id +
                                         "=>Level_cm:42.448,Rssi:54.9325,SigS:64.0879|end");
  EXPECT_EQ(Time_old, 4);
  EXPECT_EQ(ConsoleTexts(),
            (std::vector<std::string>{"Attempting to reconnect", "Attempting to reconnect"}));
}

TEST_F(LevelTelemetry, MinuteFiftyEightIsFollowedByMinuteZero) {
  StartAt(k10h00 + 57 * 60 + 30);  // 10:57:30
  RunFor(3 * 60 + 30);             // to 11:01:00
  EXPECT_EQ(SendMinutes(), (std::vector<int>{58, 0}));
}

// The cycle of minute 2 has run; a pass reads the minute 1 µs before 10:03 and, were it read
// again for the second check, 10:03 itself.
TEST_F(LevelTelemetry, AMinuteEndingBetweenTheChecksStartsNoSecondCycle) {
  StartAt(k10h00);
  Time_old = 2;
  sim::SimDevice& d = sim::device();
  d.cost().clock_read_us = 1;      // the arithmetic below counts one microsecond a reading
  d.set_wall_clock(k10h00 + 179);  // 10:02:59
  d.clock().advance(999'998);      // each reading spends 1 µs first
  levelTelemetryCycle();
  EXPECT_TRUE(server.payloads.empty());
  EXPECT_EQ(Time_old, 2);
  EXPECT_EQ(Time.minute(), 3) << "the next reading is in minute 3";
}

TEST_F(LevelTelemetry, MissingSignalIsSentAsMinusOne) {
  StartAt(k10h00 + 60);
  sim::device().set_signal(-1, -1);
  RunFor(90);
  ASSERT_EQ(server.payloads.size(), 1u);
  EXPECT_NE(server.payloads[0].text.find("Rssi:-1,SigS:-1|end"), std::string::npos)
      << server.payloads[0].text;
  EXPECT_EQ(rssi, -1.0f);
}

TEST_F(LevelTelemetry, DepthChangesOnlyWhenACycleRuns) {
  StartAt(k10h00 + 60);  // 10:01:00
  world.level_counts = 1000;
  RunFor(50);
  EXPECT_EQ(depth, 0.0f) << "no cycle has run yet";
  RunFor(20);  // into minute 2
  EXPECT_EQ(depth, 42.448f);
  world.level_counts = 500;
  RunFor(30);
  EXPECT_EQ(depth, 42.448f) << "the new level waits for the next cycle";
  RunFor(90);  // into minute 4
  EXPECT_EQ(depth, static_cast<float>(500 * -0.0394 + 81.848));
}

TEST_F(LevelTelemetry, SendThatEndsInALaterEvenMinuteTakesThatMinutesCycle) {
  StartAt(k10h00 + 60);
  // Connecting to the server takes over two minutes: the cycle of minute 2 ends in minute 4.
  sim::device().net().link(kServerIp, 9012).connect_us = 130'000'000;
  RunFor(4 * 60 + 30);  // to 10:05:30
  sim::device().net().link(kServerIp, 9012).connect_us = 200'000;
  RunFor(60);  // to 10:06:30
  EXPECT_EQ(SendMinutes(), (std::vector<int>{4, 6}));
  EXPECT_EQ(Time_old, 6);
}

TEST_F(LevelTelemetry, NoCycleRunsWhileAPumpPhaseRuns) {
  StartAt(k10h00 + 90);  // 10:01:30
  world.wet_after_steps = 0;
  ml_to_collect = 900;  // about 110 s of pumping: minute 2 passes inside the phase
  state = oldState = SAMPLE_STATE;
  loop();
  EXPECT_EQ(state, PURGE_STATE);
  EXPECT_TRUE(server.payloads.empty()) << "the pass ended in minute 3, an odd minute";
  state = oldState = IDLE_STATE;
  RunFor(80);
  EXPECT_EQ(SendMinutes(), (std::vector<int>{4}));
}

}  // namespace
}  // namespace sampler_test
