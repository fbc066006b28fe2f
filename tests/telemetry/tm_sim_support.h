// Test support for the Telemetry client on the simulated device: a quiet device profile, a
// scripted TCP peer and a datagram recorder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/net.h"
#include "sim/device.h"
#include "sim/network.h"

namespace tmtest {

constexpr char kHost[] = "telemetry.test";
constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";  // 35 characters
inline IPAddress serverIp() {
  return IPAddress(10, 0, 0, 9);
}

// Virtual microseconds per millisecond.
constexpr uint64_t kMs = 1000;

// One piece of a scripted answer, sent `after_us` after the request is complete.
struct Reply {
  uint64_t after_us;
  std::string bytes;
};

// A TCP peer that records the bytes of every accepted connection and, once a connection's
// request is complete, sends the scripted replies. With no replies it stays silent.
class ScriptedTcpPeer : public sim::TcpService {
 public:
  std::function<bool(const std::string&)> complete = [](const std::string& r) {
    return r.size() >= 4 && r.compare(r.size() - 4, 4, "|end") == 0;
  };
  std::vector<Reply> replies;
  bool close_after_replies = false;

  std::vector<std::string> requests;   // one per accepted connection, in order
  std::vector<uint64_t> completed_at;  // virtual time at which each request was complete
  int device_closes = 0;

  void answer(const std::string& bytes) { replies = {Reply{0, bytes}}; }

  std::unique_ptr<sim::TcpSession> accept(std::shared_ptr<sim::TcpConnection> conn) override {
    requests.emplace_back();
    return std::make_unique<Session>(this, requests.size() - 1, std::move(conn));
  }

 private:
  class Session : public sim::TcpSession {
   public:
    Session(ScriptedTcpPeer* peer, size_t index, std::shared_ptr<sim::TcpConnection> conn)
        : peer_(peer), index_(index), conn_(std::move(conn)) {}

    void on_data(const uint8_t* data, size_t len) override {
      std::string& request = peer_->requests[index_];
      request.append(reinterpret_cast<const char*>(data), len);
      if (answered_ || !peer_->complete(request)) return;
      answered_ = true;
      const uint64_t now = sim::device().clock().now();
      peer_->completed_at.push_back(now);
      uint64_t last = now;
      for (const Reply& reply : peer_->replies) {
        last = std::max(last, now + reply.after_us);
        std::shared_ptr<sim::TcpConnection> conn = conn_;
        std::string bytes = reply.bytes;
        sim::device().scheduler().at(now + reply.after_us, [conn, bytes] { conn->send(bytes); });
      }
      if (peer_->close_after_replies) {
        std::shared_ptr<sim::TcpConnection> conn = conn_;
        sim::device().scheduler().at(last, [conn] { conn->close(); });
      }
    }
    void on_closed() override { ++peer_->device_closes; }

   private:
    ScriptedTcpPeer* peer_;
    size_t index_;
    std::shared_ptr<sim::TcpConnection> conn_;
    bool answered_ = false;
  };
};

// Records every datagram that reaches its endpoint.
class DatagramRecorder : public sim::UdpService {
 public:
  struct Datagram {
    uint16_t from_port;
    std::string bytes;
  };
  std::vector<Datagram> received;
  void on_datagram(uint16_t from_port, const uint8_t* data, size_t len) override {
    received.push_back(Datagram{from_port, std::string(reinterpret_cast<const char*>(data), len)});
  }
};

// A device whose socket and console calls cost no time and whose links are instantaneous,
// so that elapsed virtual time is exactly the client's own waits and pauses.
class QuietDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.cost.net_call_us = 0;
    profile.cost.console_call_us = 0;
    profile.cost.clock_read_us = 0;
    sim::reset_device(profile);
    sim::Network& n = net();
    n.resolve_us = 0;
    n.default_link.latency_us = 0;
    n.default_link.connect_us = 0;
    n.default_link.refused_connect_us = 0;
    n.add_host(kHost, serverIp());
  }

  static sim::Network& net() { return sim::device().net(); }
  static uint64_t now() { return sim::device().clock().now(); }

  // Number of console lines equal to `text`.
  static int consoleCount(const std::string& text) {
    int count = 0;
    for (const sim::ConsoleLine& line : sim::device().console().lines()) {
      if (line.text == text) ++count;
    }
    return count;
  }
  static bool consoleContains(const std::string& text) {
    return sim::device().console().raw().find(text) != std::string::npos;
  }

  // Runs `fn` when the virtual clock reaches `at_us`.
  static void at(uint64_t at_us, std::function<void()> fn) {
    sim::device().scheduler().at(at_us, std::move(fn));
  }
};

}  // namespace tmtest
