// The Telemetry server as an in-process peer of the simulated device: the plain-TCP text
// protocol and UDP datagrams on port 9012, the HTTP API on port 80, and the device's cloud
// events, all in virtual time, with fault modes for the answering channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/net.h"
#include "sim/device.h"
#include "sim/network.h"
#include "sim/peers/telemetry_service.h"

namespace sim {

// How the peer answers text and HTTP requests.
enum class TelemetryFault : uint8_t {
  kNone,     // answers at once
  kSilence,  // stores the request, never answers, keeps the connection open
  kRefuse,   // refuses every connection
  kError,    // stores nothing, answers "ERROR|<reason>" or HTTP 500
  kSlow,     // stores the request, answers after slow_answer_us
  kGarbled,  // stores the request, answers with deterministic noise
};

struct TelemetryPeerOptions {
  uint16_t text_port = 9012;  // TCP text protocol and UDP datagrams
  uint16_t http_port = 80;
  // A text request that does not end with "|end" is handled after this much quiet (a POST
  // with no dots ends at "=>").
  uint32_t idle_request_us = 200000;
  uint32_t slow_answer_us = 6000000;
  std::string error_reason = "service unavailable";
  TelemetryLimits limits;  // what the service keeps; by default everything
};

class TelemetryPeer {
 public:
  explicit TelemetryPeer(std::string token, TelemetryPeerOptions options = {});
  ~TelemetryPeer();
  TelemetryPeer(const TelemetryPeer&) = delete;
  TelemetryPeer& operator=(const TelemetryPeer&) = delete;

  // Serves on `ip` in the simulated device's network and makes `host` resolve to it (when not
  // empty). The peer must stay alive until detach() or a network reset.
  void attach(const std::string& host, IPAddress ip);
  void detach();

  void set_fault(TelemetryFault fault) { fault_ = fault; }
  TelemetryFault fault() const { return fault_; }
  TelemetryPeerOptions& options() { return options_; }

  // Stores the device's cloud events that completed successfully since the last call; returns
  // how many it took.
  size_t collect_cloud_events();

  const TelemetryService& service() const { return service_; }
  TelemetryService& service() { return service_; }
  const std::vector<std::string>& log() const { return service_.log(); }
  const std::vector<TelemetryFinding>& findings() const { return service_.findings(); }
  const TelemetrySeries* series(const std::string& device, const std::string& variable) const {
    return service_.series(device, variable);
  }

 private:
  class TextListener;
  class HttpListener;
  class DatagramListener;
  friend class TextListener;
  friend class HttpListener;

  // The answer bytes for a handled request under the current fault; empty for none.
  void deliver(const std::shared_ptr<TcpConnection>& conn, const std::string& answer,
               bool close_after);
  std::string garble(uint64_t conn_id) const;

  TelemetryService service_;
  TelemetryPeerOptions options_;
  TelemetryFault fault_ = TelemetryFault::kNone;
  IPAddress ip_;
  bool attached_ = false;
  size_t cloud_seen_ = 0;
  std::unique_ptr<TextListener> text_;
  std::unique_ptr<HttpListener> http_;
  std::unique_ptr<DatagramListener> datagrams_;
};

}  // namespace sim
