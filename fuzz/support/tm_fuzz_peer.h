// A Telemetry server on the simulated network for the fuzzer: once a request is complete it
// answers with the fuzzer's bytes, in up to two pieces, the second some time after the first.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "device/net.h"
#include "sim/device.h"
#include "sim/network.h"

namespace fuzz {

constexpr char kTmHost[] = "telemetry.fuzz.test";
inline IPAddress TmServerIp() {
  return IPAddress(10, 0, 0, 9);
}

class AnswerPeer : public sim::TcpService {
 public:
  std::string first;   // sent as soon as the request is complete (nothing when empty)
  std::string second;  // sent `gap_us` later (nothing when empty)
  uint64_t gap_us = 0;
  // The request ends with this text (the plain-TCP protocol's "|end", an HTTP blank line).
  std::string request_end = "|end";

  std::unique_ptr<sim::TcpSession> accept(std::shared_ptr<sim::TcpConnection> conn) override {
    return std::make_unique<Session>(this, std::move(conn));
  }

 private:
  class Session : public sim::TcpSession {
   public:
    Session(AnswerPeer* peer, std::shared_ptr<sim::TcpConnection> conn)
        : peer_(peer), conn_(std::move(conn)) {}
    void on_data(const uint8_t* data, size_t len) override {
      request_.append(reinterpret_cast<const char*>(data), len);
      const std::string& end = peer_->request_end;
      if (answered_ || request_.size() < end.size() ||
          request_.compare(request_.size() - end.size(), end.size(), end) != 0) {
        return;
      }
      answered_ = true;
      if (!peer_->first.empty()) conn_->send(peer_->first);
      if (!peer_->second.empty()) {
        std::shared_ptr<sim::TcpConnection> conn = conn_;
        std::string bytes = peer_->second;
        sim::device().scheduler().at(sim::device().clock().now() + peer_->gap_us,
                                     [conn, bytes] { conn->send(bytes); });
      }
    }

   private:
    AnswerPeer* peer_;
    std::shared_ptr<sim::TcpConnection> conn_;
    std::string request_;
    bool answered_ = false;
  };
};

// A fresh device whose calls and links cost no time, with the peer listening on `port`.
inline void ResetNetwork(AnswerPeer& peer, uint16_t port) {
  sim::DeviceProfile profile;
  profile.cost.net_call_us = 0;
  profile.cost.console_call_us = 0;
  profile.cost.clock_read_us = 0;
  sim::reset_device(profile);
  sim::Network& net = sim::device().net();
  net.resolve_us = 0;
  net.default_link.latency_us = 0;
  net.default_link.connect_us = 0;
  net.default_link.refused_connect_us = 0;
  net.add_host(kTmHost, TmServerIp());
  net.listen_tcp(TmServerIp(), port, &peer);
}

// Two floats are the same result: equal bits (so NaN matches NaN, and -0 is not 0).
inline bool SameFloat(float a, float b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace fuzz
