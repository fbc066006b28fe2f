// The reader of a gauge's CSV export ([water.recorded]): any text, laid out as the input's end
// chooses, either gives readings in time order within the world's depths or is refused with a
// RecordingError that names the file; the readings then make a profile or a reason.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "sim/scenario/recorded_water.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sim::scenario;
  FuzzedDataProvider in(data, size);
  RecordingLayout layout;
  layout.delimiter = in.PickValueInArray({',', ';', '\t'});
  layout.decimal = layout.delimiter == ',' ? '.' : in.PickValueInArray({'.', ','});
  layout.skip_lines = in.ConsumeIntegralInRange(0, 3);
  if (in.ConsumeBool()) layout.zone_offset_min = in.ConsumeIntegralInRange(-720, 840);
  layout.flow = in.ConsumeBool();
  layout.scale = layout.flow ? 0.001 : 100.0;
  layout.max_gap_us = in.ConsumeIntegralInRange<uint64_t>(1, uint64_t{7} * 86400 * 1000000);
  layout.hold_long_gaps = in.ConsumeBool();
  sim::world::Rating rating;
  rating.section =
      in.PickValueInArray({sim::world::Section::Rectangular, sim::world::Section::Trapezoidal,
                           sim::world::Section::VNotch, sim::world::Section::Pipe});
  layout.time_column = "t";
  layout.value_column = "v";
  const std::string text = in.ConsumeRemainingBytesAsString();
  try {
    const Recording r = parse_recording(text, "fuzz.csv", layout, &rating);
    if (r.readings.empty() || r.readings.size() > kRecordingMaxReadings) __builtin_trap();
    for (size_t i = 0; i < r.readings.size(); ++i) {
      const GaugeReading& x = r.readings[i];
      if (!(x.depth_cm >= -1000 && x.depth_cm <= 1000)) __builtin_trap();
      if (i > 0 && (x.at_us <= r.readings[i - 1].at_us || x.line <= r.readings[i - 1].line)) {
        __builtin_trap();
      }
      if (x.step && (i == 0 || !layout.hold_long_gaps)) __builtin_trap();
    }
    const int64_t first = r.readings.front().at_us, last = r.readings.back().at_us;
    std::string why;
    const auto whole = recording_profile(r, first, static_cast<sim::TimeUs>(last - first) + 1, why);
    if (whole || why.rfind("fuzz.csv: ", 0) != 0) __builtin_trap();  // one µs past the end
    if (last > first) {
      const auto p = recording_profile(r, first, static_cast<sim::TimeUs>(last - first), why);
      if (!p) __builtin_trap();
      const double d = p->at(0);
      if (d != r.readings.front().depth_cm) __builtin_trap();
    }
  } catch (const RecordingError& e) {
    if (std::string(e.what()).rfind("fuzz.csv", 0) != 0) __builtin_trap();
  }
  return 0;
}
