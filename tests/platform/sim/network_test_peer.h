// A scripted TCP peer and a fixture for the in-memory network: the peer accepts connections,
// records what each receives and when, and lets a test send and close for it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device/net.h"
#include "sim/device.h"
#include "sim/network.h"

namespace nettest {

class ScriptedPeer : public sim::TcpService {
 public:
  struct Conn {
    std::shared_ptr<sim::TcpConnection> link;
    std::string received;
    std::vector<sim::TimeUs> arrivals;  // time of each on_data
    int closed_by_device = 0;           // on_closed() calls
    sim::TimeUs closed_at = 0;
  };

  bool decline = false;    // accept() returns no session
  bool echo = false;       // send back whatever arrives
  std::string greeting;    // sent as soon as a connection is accepted
  std::deque<Conn> conns;  // a deque keeps each Conn in place for its session

  Conn& last() { return conns.back(); }

  std::unique_ptr<sim::TcpSession> accept(std::shared_ptr<sim::TcpConnection> link) override {
    conns.push_back(Conn{link, {}, {}, 0, 0});
    if (decline) return nullptr;
    if (!greeting.empty()) link->send(greeting);
    return std::make_unique<Session>(*this, conns.back());
  }

 private:
  class Session : public sim::TcpSession {
   public:
    Session(ScriptedPeer& peer, Conn& conn) : peer_(peer), conn_(conn) {}
    void on_data(const uint8_t* data, size_t len) override {
      conn_.received.append(reinterpret_cast<const char*>(data), len);
      conn_.arrivals.push_back(sim::device().clock().now());
      if (peer_.echo) conn_.link->send(data, len);
    }
    void on_closed() override {
      ++conn_.closed_by_device;
      conn_.closed_at = sim::device().clock().now();
    }

   private:
    ScriptedPeer& peer_;
    Conn& conn_;
  };
};

// Timing chosen so that each path's cost is recognisable from the elapsed time alone.
constexpr uint32_t kCall = 11;  // net_call_us, unlike any other figure here
constexpr uint32_t kLatency = 30000;
constexpr uint32_t kConnect = 200000;
constexpr uint32_t kRefused = 70000;
constexpr uint32_t kResolve = 50000;
constexpr uint16_t kPort = 7000;
constexpr const char* kHost = "peer.test";

// Names a parameterised case after its table row.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

inline IPAddress peer_ip() {
  return IPAddress(10, 0, 0, 5);
}

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.cost.net_call_us = kCall;
    sim::reset_device(profile);
    net().resolve_us = kResolve;
    net().default_link.latency_us = kLatency;
    net().default_link.connect_us = kConnect;
    net().default_link.refused_connect_us = kRefused;
    net().add_host(kHost, peer_ip());
    net().listen_tcp(peer_ip(), kPort, &peer);
  }
  // Sessions live in the network; end them while the peer they point to still exists.
  void TearDown() override { sim::reset_device(); }

  static sim::Network& net() { return sim::device().net(); }
  static sim::TimeUs now() { return sim::device().clock().now(); }
  static void run_for(sim::TimeUs us) { sim::device().clock().advance(us); }
  static void run_until(sim::TimeUs t) { sim::device().clock().advance_to(t); }
  static uint32_t call_us() { return sim::device().cost().net_call_us; }
  static void at(sim::TimeUs t, std::function<void()> fn) {
    sim::device().scheduler().at(t, std::move(fn));
  }
  sim::LinkConfig& link() { return net().link(peer_ip(), kPort); }

  ScriptedPeer peer;
};

}  // namespace nettest
