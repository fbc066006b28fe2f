// The Dash server as an in-process peer of the simulated device: DashService on the in-memory
// network, in virtual time. The peer outlives device restarts, so the stored pin values and the
// terminal log carry over; it plays the operator and injects faults on command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/net.h"
#include "sim/network.h"
#include "sim/peers/dash_service.h"

namespace sim {

class DashPeer : public TcpService, private DashServiceLink {
 public:
  explicit DashPeer(DashPeerOptions options);
  ~DashPeer() override;
  DashPeer(const DashPeer&) = delete;
  DashPeer& operator=(const DashPeer&) = delete;

  // Serves on ip:port of the simulated device's network and makes `host` resolve to it (when
  // not empty). Call again after the device (and so its network) was reset.
  void attach(const std::string& host, IPAddress ip, uint16_t port = 80);
  void detach();

  // The operator writes `value` on virtual pin `pin` at virtual time `at` (now if in the past).
  void operator_write(TimeUs at, int pin, const std::string& value, bool hold = false);
  void operator_write(TimeUs at, int pin, int32_t value) {
    operator_write(at, pin, std::to_string(value));
  }
  // A fault or command for the device at virtual time `at`.
  void inject(TimeUs at, DashInjection injection);

  DashService& service() { return service_; }
  const DashService& service() const { return service_; }
  const std::vector<std::string>& frame_log() const { return service_.frame_log(); }
  DashPeerOptions& options() { return service_.options(); }

  std::unique_ptr<TcpSession> accept(std::shared_ptr<TcpConnection> conn) override;

 private:
  class Session;
  void send(uint64_t conn, const std::string& bytes) override;
  void close(uint64_t conn) override;
  // Keeps one scheduler event at the service's next due time.
  void arm();

  DashService service_;
  std::map<uint64_t, std::shared_ptr<TcpConnection>> conns_;
  uint64_t next_conn_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TimeUs armed_at_ = UINT64_MAX;
  bool attached_ = false;
  IPAddress ip_;
  uint16_t port_ = 0;
};

}  // namespace sim
