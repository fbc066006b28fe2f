// Dash parameter lists: walking a received body in place, and building a list value by value in
// a buffer of any capacity. Buffers are allocated to their exact size, so that the address
// sanitizer sees any byte read or written past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dash/DashParam.h"
#include "dash_fuzz_transport.h"

namespace {

// The number of values in a received body: one per NUL, and one more for a last value without
// its own NUL.
size_t ExpectedValues(const uint8_t* body, size_t len) {
  size_t values = 0;
  for (size_t i = 0; i < len; ++i) values += body[i] == 0 ? 1 : 0;
  if (len > 0 && body[len - 1] != 0) ++values;
  return values;
}

// Walks a body as the receiver holds it: its bytes and one NUL after them, nothing more.
void Walk(const std::vector<uint8_t>& body) {
  std::unique_ptr<char[]> copy(new char[body.size() + 1]);
  if (!body.empty()) memcpy(copy.get(), body.data(), body.size());
  copy[body.size()] = '\0';
  const DashParam view(copy.get(), body.size());
  if (fuzz::CheckWalk(view) != ExpectedValues(body.data(), body.size())) {
    fuzz::Fail("the walk saw another number of values");
  }
  (void)view.asInt();
}

// The text a float appends: fixed point with three decimals.
std::string FloatText(double v) {
  char text[64];
  snprintf(text, sizeof text, "%2.3f", v);
  return text;
}

// Builds a list in a buffer of a fuzzed capacity, then reads it back.
void Build(FuzzedDataProvider& in) {
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 80);
  std::unique_ptr<char[]> buf(new char[capacity > 0 ? capacity : 1]);
  DashParam list(buf.get(), 0, capacity);
  std::vector<std::string> added;
  while (in.remaining_bytes() > 0 && added.size() < 32) {
    const size_t before = list.getLength();
    std::string text;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        text = in.ConsumeRandomLengthString(90);
        text = text.c_str();  // a text ends at its first NUL
        list.add(text.c_str());
        break;
      case 1:
        list.add(static_cast<const char*>(nullptr));
        break;
      case 2: {
        const int v = in.ConsumeIntegral<int>();
        text = std::to_string(v);
        list.add(v);
        break;
      }
      case 3: {
        const long v = in.ConsumeIntegral<long>();
        // The device's long is 32 bits: the list sends the low 32 bits as a signed number.
        text = std::to_string(static_cast<int32_t>(v));
        list.add(v);
        break;
      }
      case 4: {
        const float v = in.ConsumeFloatingPoint<float>();
        text = FloatText(static_cast<double>(v));
        list.add(v);
        break;
      }
      default: {
        const double v = in.ConsumeFloatingPoint<double>();
        text = FloatText(static_cast<double>(static_cast<float>(v)));
        list.add(v);
        break;
      }
    }
    const size_t after = list.getLength();
    if (after > capacity) fuzz::Fail("a list grew past its capacity");
    if (after == before) {
      if (text.size() + 1 <= capacity - before) fuzz::Fail("a value that fits was dropped");
      continue;
    }
    if (after != before + text.size() + 1) fuzz::Fail("a value appended with a wrong length");
    if (memcmp(buf.get() + before, text.c_str(), text.size() + 1) != 0) {
      fuzz::Fail("a value appended with other bytes");
    }
    added.push_back(text);
  }
  // Read back as a receiver does: what was appended, in order.
  std::vector<uint8_t> bytes(buf.get(), buf.get() + list.getLength());
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  const DashParam view(copy.get(), bytes.size());
  size_t i = 0;
  for (DashParam::iterator it = view.begin(); it < view.end(); ++it, ++i) {
    if (i >= added.size() || added[i] != it.asStr()) fuzz::Fail("a built list reads back wrong");
  }
  if (i != added.size()) fuzz::Fail("a built list reads back short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    Walk(in.ConsumeRemainingBytes<uint8_t>());
  } else {
    Build(in);
  }
  return 0;
}
