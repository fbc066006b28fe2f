// The readers of the operator console's requests, which any page or program on the machine may
// send: a body is either taken or refused with a 4xx status and a sentence, and a request's
// source is either let through or refused the same way; nothing may throw, crash or read out of
// bounds. The first byte picks the reader; for the source, the rest is its headers, a line each.
#include <cstdint>
#include <string>
#include <variant>

#include "sim/dashboard/requests.h"

namespace {

using sim::dashboard::Refusal;

void check(const Refusal& r) {
  if (r.status < 400 || r.status > 499 || r.message.empty()) __builtin_trap();
}

template <typename T>
void check(const std::variant<T, Refusal>& v) {
  if (const Refusal* r = std::get_if<Refusal>(&v)) check(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check(sim::dashboard::parse_pin_write(text));
      break;
    case 1:
      check(sim::dashboard::parse_speed(text));
      break;
    case 2:
      check(sim::dashboard::parse_action(text));
      break;
    default: {
      std::string fields[6];
      size_t at = 0;
      for (std::string& f : fields) {
        const size_t end = text.find('\n', at);
        f = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        at = end + 1;
      }
      const sim::dashboard::RequestSource source{fields[0], fields[1], fields[2], fields[3],
                                                 fields[4]};
      const auto r =
          sim::dashboard::refuse_source(source, fields[5].empty() ? "127.0.0.1" : fields[5], 8090);
      if (r) check(*r);
      break;
    }
  }
  return 0;
}
