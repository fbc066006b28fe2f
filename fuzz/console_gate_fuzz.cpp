// The console's gate decides on the bytes come so far where a request ends, or that it is
// refused, and hands on only whole ones; it reads no more than its bounds allow. Whatever the
// bytes: a refusal is a status and a sentence; a request whole at some point stays whole with
// the same length however many bytes follow, and was only incomplete one byte before; a
// refusal stays a refusal; and the reader never waits for more than the bounds allow.
// The first byte picks the bounds (the server's or small ones), the next two where the bytes
// are cut for a first look; the rest is what the client sent.
#include <cstdint>
#include <string_view>

#include "sim/dashboard/request_reader.h"

namespace {

using sim::dashboard::RequestLimits;
using sim::dashboard::RequestRead;
using Kind = RequestRead::Kind;

void check(const RequestRead& r, std::string_view bytes, const RequestLimits& limits) {
  const size_t most = limits.max_head_bytes + 2 * limits.max_body_bytes;
  switch (r.kind) {
    case Kind::kRefused:
      if (r.message.empty()) __builtin_trap();
      switch (r.status) {
        case 400:
        case 413:
        case 414:
        case 417:
        case 431:
        case 501:
        case 505:
          break;
        default:
          __builtin_trap();
      }
      break;
    case Kind::kWhole:
      if (r.length == 0 || r.length > bytes.size() || r.length > most) __builtin_trap();
      if (r.head_length == 0 || r.head_length > r.length) __builtin_trap();
      if (r.head_length > limits.max_head_bytes) __builtin_trap();
      if (r.expect_length != 0 && r.expect_at + r.expect_length > r.head_length) __builtin_trap();
      break;
    case Kind::kIncomplete:
      // The gate reads at most this much for a request: more must have been decided.
      if (bytes.size() > most) __builtin_trap();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  RequestLimits limits;
  if (data[0] % 2 == 1) {
    limits.max_head_bytes = 64;
    limits.max_headers = 3;
    limits.max_body_bytes = 16;
    limits.max_line_bytes = 40;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  const RequestRead full = sim::dashboard::read_request(bytes, limits);
  check(full, bytes, limits);

  const size_t cut = (static_cast<size_t>(data[1]) << 8 | data[2]) % (bytes.size() + 1);
  const std::string_view prefix = bytes.substr(0, cut);
  const RequestRead first = sim::dashboard::read_request(prefix, limits);
  check(first, prefix, limits);
  if (first.kind == Kind::kWhole && (full.kind != Kind::kWhole || full.length != first.length)) {
    __builtin_trap();
  }
  if (first.kind == Kind::kRefused && full.kind != Kind::kRefused) __builtin_trap();
  if (full.kind == Kind::kWhole) {
    const RequestRead exact = sim::dashboard::read_request(bytes.substr(0, full.length), limits);
    if (exact.kind != Kind::kWhole || exact.length != full.length) __builtin_trap();
    const RequestRead short_one =
        sim::dashboard::read_request(bytes.substr(0, full.length - 1), limits);
    if (short_one.kind != Kind::kIncomplete) __builtin_trap();
    if (cut < full.length && first.kind != Kind::kIncomplete) __builtin_trap();
  }
  return 0;
}
