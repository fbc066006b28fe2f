// Telemetry client: the transport factory, a table of creation functions keyed by IotProtocol.
#pragma once

#include <functional>
#include <map>

#include "TmProtocol.h"
#include "TmTypes.h"

typedef std::map<IotProtocol, std::function<TmProtocol*()>> mapProtocol;

// Made as a local object by the dot buffer's constructor, asked once for a transport and let
// go; the transport outlives it. The creation functions read the host and token from two
// file-level variables that every construction of a TmBuilder sets, so a later factory changes
// what an older one builds, and no two factories may be used at once.
class TmBuilder {
 public:
  TmBuilder(const char* host, const char* token, IotProtocol iot_protocol);

  // A new transport of the chosen kind (made with new, owned by the caller), bound to the
  // current host and token; null for a kind that has no creation function.
  TmProtocol* builder();

 private:
  IotProtocol _iot_protocol;
  mapProtocol command_list;
};
