// The transport factory of the Telemetry client.
#include "TmBuilder.h"

#include <new>

#include "TmCloud.h"
#include "TmConstants.h"
#include "TmHttp.h"
#include "TmTcp.h"
#include "TmUdp.h"

namespace {
// Host and token of the most recently constructed factory; read by the creation functions.
const char* _host = nullptr;
const char* _token = nullptr;

// Allocation failure cannot be caused on the host: the null outcomes of these news are not
// counted. LCOV_EXCL_BR_START
TmProtocol* builderTcp() {
  return new (std::nothrow) TmTCP(_host, TELEMETRY_TCP_PORT, USER_AGENT, _token);
}
TmProtocol* builderHttp() {
  return new (std::nothrow) TmHTTP(_host, TELEMETRY_HTTP_PORT, USER_AGENT, _token);
}
TmProtocol* builderUdp() {
  return new (std::nothrow) TmUDP(_host, TELEMETRY_TCP_PORT, USER_AGENT, _token);
}
TmProtocol* builderCloud() {
  return new (std::nothrow) TmCloud(_host, 0, nullptr, _token);
}  // LCOV_EXCL_BR_STOP
}  // namespace

TmBuilder::TmBuilder(const char* host, const char* token, IotProtocol iot_protocol)
    : _iot_protocol(iot_protocol) {
  command_list[TM_TCP] = builderTcp;
  command_list[TM_HTTP] = builderHttp;
  command_list[TM_UDP] = builderUdp;
  command_list[TM_CLOUD] = builderCloud;
  _host = host;
  _token = token;
}

TmProtocol* TmBuilder::builder() {
  const auto found = command_list.find(_iot_protocol);
  // Every kind in the map has its function; the second test guards the map's making.
  if (found == command_list.end() || !found->second) return nullptr;  // LCOV_EXCL_BR_LINE
  return found->second();
}
