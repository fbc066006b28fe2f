// The chip's figures in summary.json ("chip") and summary.txt, and its faults as findings.
#include "chip_report.h"

#include <filesystem>

namespace sim::run {

namespace {

// Walks from the right, so an insertion never shifts the positions still to come: 1234567 has 7
// digits, commas go in at 4 and then at 1, giving 1,234,567. The index is signed because numbers
// of up to three digits start it at 0 or below, which skips the loop.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<size_t>(i), ",");
  }
  return digits;
}

}  // namespace

// Records the stop twice, both at the time run so far: as an event in the log and in the record's
// list of findings. The list entry carries its own t_us, while the event gets its time from the
// log. Without a fault in the chip's report the kind is chip_stopped.
void report_chip_stop(RunRecord& r, const chip::ChipFirmware& chip, const std::string& what) {
  const std::optional<chip::ChipFault>& f = chip.report().fault;
  const std::string kind = f ? "chip_fault" : "chip_stopped";
  r.add(r.ran_us, Json{{"type", "finding"}, {"kind", kind}, {"message", what}});
  r.findings.push_back(Json{{"t_us", r.ran_us}, {"kind", kind}, {"message", what}});
}

void report_chip(RunRecord& r, const chip::ChipSettings& settings, const chip::ChipReport& c) {
  const chiplink::ChipFigures& f = c.figures;
  // Rounded down, and 0 when no iteration ran, which also keeps the division from a zero divisor.
  // The JSON then shows that 0, while the text leaves the pump line out.
  const uint64_t pump_mean = c.pump_iterations > 0 ? c.pump_instructions / c.pump_iterations : 0;
  Json j{{"image", std::filesystem::path(settings.image).filename().string()},
         {"link_calls", c.link_calls},
         {"link_calls_answered", c.link_calls_answered},
         {"link_call_instructions", f.link_call_instructions},
         {"power_ons", c.power_ons},
         {"stack_high_water_bytes", c.stack_high_water_max},
         {"stack_bytes", f.stack_size},
         {"idle_pass_instructions", f.idle_pass_instructions},
         {"idle_pass_instructions_max", c.idle_pass_instructions_max},
         {"pump_iterations", c.pump_iterations},
         {"pump_iteration_instructions_mean", pump_mean},
         {"pump_iteration_instructions_max", c.pump_iteration_instructions_max},
         {"heap_peak_bytes", c.heap_peak_bytes},
         {"heap_peak_blocks", c.heap_peak_blocks}};
  Json answered = Json::object(), posted = Json::object();
  // Both arrays are indexed by the same operation number, so they must have the same length.
  // Operations with a count of zero get no key.
  for (size_t i = 0; i < c.answered_by_op.size(); ++i) {
    const char* name = chip::op_name(static_cast<chiplink::Op>(i));
    if (c.answered_by_op[i] > 0) answered[name] = c.answered_by_op[i];
    if (c.posted_by_op[i] > 0) posted[name] = c.posted_by_op[i];
  }
  j["link_calls_by_op"] = Json{{"answered", answered}, {"posted", posted}};
  if (c.fault) {
    Json fault{{"kind", c.fault->kind}, {"reason", c.fault->reason}, {"at_us", c.fault->at}};
    // Without registers their keys are absent, so a reader never takes a made-up 0 for a real
    // register value.
    if (c.fault->has_registers) {
      const chiplink::FaultRecord& reg = c.fault->registers;
      fault["pc"] = reg.pc;
      fault["lr"] = reg.lr;
      fault["sp"] = reg.sp;
      fault["cfsr"] = reg.cfsr;
      fault["hfsr"] = reg.hfsr;
      fault["mmfar"] = reg.mmfar;
      fault["bfar"] = reg.bfar;
    }
    j["fault"] = fault;
  }
  // Copied rather than moved, since the text below still reads the image name from j.
  r.chip = j;
  std::string t = "  chip         " + j["image"].get<std::string>() +
                  " on the emulated Cortex-M4, " + grouped(c.link_calls) + " link calls (" +
                  grouped(c.link_calls_answered) + " answered), " + std::to_string(c.power_ons) +
                  " power-on(s)\n";
  t += "    stack      " + grouped(c.stack_high_water_max) + " of " + grouped(f.stack_size) +
       " B at the most (painted)\n";
  t += "    idle pass  " + grouped(f.idle_pass_instructions) + " instructions (longest " +
       grouped(c.idle_pass_instructions_max) + ")\n";
  if (c.pump_iterations > 0) {
    t += "    pump loop  " + grouped(pump_mean) + " instructions an iteration on average, " +
         grouped(c.pump_iteration_instructions_max) + " at the most (" +
         grouped(c.pump_iterations) + " iterations); " + grouped(f.link_call_instructions) +
         " instructions a link call\n";
  }
  t += "    heap       " + grouped(c.heap_peak_bytes) + " B in " + grouped(c.heap_peak_blocks) +
       " blocks at the peak, as the chip counts them\n";
  if (c.fault) t += "    fault      " + chip::describe(*c.fault) + "\n";
  r.chip_text = t;
}

}  // namespace sim::run
