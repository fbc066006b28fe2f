// The host's end of the link: each request of the chip is carried out on the simulated device at
// the chip's time, exactly as the host build's platform calls are, and answered with the
// device's time after it.
#include "sim/chip/chip_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chip_folder.h"
#include "device/platform.h"
#include "emulator.h"
#include "sim/device.h"
#include "sim/socket_backend.h"

namespace sim::chip {

using chiplink::Op;

namespace {

// The address travels with its first octet in the lowest byte: 0x0100A8C0 becomes 192.168.0.1.
// Each cast keeps only the low eight bits, so no masking is needed.
IPAddress unpack(uint32_t v) {
  return IPAddress(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24));
}

std::string hex(uint32_t v) {
  // "0x", eight digits and the terminating NUL take 11 bytes, so the text is never cut.
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// The number comes raw from the chip, so it may match no enumerator; it then leaves the switch and
// reads as plain "fault".
const char* fault_kind(uint32_t kind) {
  switch (static_cast<chiplink::FaultKind>(kind)) {
    case chiplink::FaultKind::kHardFault:
      return "hard fault";
    case chiplink::FaultKind::kMemManage:
      return "memory management fault";
    case chiplink::FaultKind::kBusFault:
      return "bus fault";
    case chiplink::FaultKind::kUsageFault:
      return "usage fault";
    case chiplink::FaultKind::kStackOverflow:
      return "stack overflow";
    case chiplink::FaultKind::kHalt:
      return "halt";
  }
  return "fault";
}

}  // namespace

// The state behind the three entry points of firmware(). The emulator is replaced at each power-on
// while the report lasts for the whole run. header and payload hold the request in hand: serve()
// fills them, and carry_out(), take_figures() and fault() read them before the next request
// overwrites them.
struct ChipFirmware::Impl {
  ChipSettings settings;
  std::unique_ptr<Emulator> emulator;
  ChipReport report;
  chiplink::RequestHeader header{};
  std::vector<uint8_t> payload;
  bool posted = false;      // the request in hand wants no answer
  uint32_t process_us = 0;  // the device OS's cloud step, which the chip counts itself
  TimeUs heap_baseline_after = 0;
  // Pump totals of the power-ons already ended. The chip's own counters cover one power-on: 500
  // iterations before a restart and 20 after it are reported as 520.
  uint64_t pump_iterations_before = 0;
  uint64_t pump_instructions_before = 0;

  SimDevice& dev() { return device(); }
  // Time since power-on, the scale of the chip's now_us. serve() adds uptime_zero() to reach the
  // world's clock: with power-on at 5,000,000, a now_us of 200 means 5,000,200.
  uint64_t uptime() { return dev().uptime_us(); }

  void power_on() {
    // This has to come before the assignment below, which would otherwise start the new emulator
    // while the old one still existed.
    emulator.reset();  // a reset: the old chip is gone with whatever it was doing
    // The last pass end's figures are the ended power-on's totals. One that never reached a pass
    // end has nothing to add.
    if (report.figures_seen) {
      pump_iterations_before += report.figures.pump_iterations;
      pump_instructions_before += report.figures.pump_instructions;
    }
    // Cleared so that another restart before the first pass end cannot add the same figures twice.
    // The maxima and peaks stay, as they cover every power-on.
    report.figures = chiplink::ChipFigures{};
    report.figures_seen = false;
    // Both belong to a single power-on; empty means that no pass end has set them yet.
    report.heap_settled_bytes.reset();
    report.heap_baseline_bytes.reset();
    ++report.power_ons;
    emulator = std::make_unique<Emulator>(settings);
  }

  // Does nothing for a posted request, so carry_out() can end each call the same way. uptime() is
  // read here, after the call was carried out, so the answer includes the device time the call
  // spent.
  void answer(int32_t value, const void* data = nullptr, uint32_t length = 0) {
    if (!posted) emulator->answer(value, uptime(), data, length);
  }

  // Serves requests until the chip reports `until` (setup done or a pass end, both posted).
  void serve(Op until) {
    const PlatformCall platform;  // the link's host work is the platform's, not the firmware's
    for (;;) {
      emulator->next(header, payload);
      ++report.link_calls;
      // The op word carries the kPosted flag beside the call's number; the flag must be masked off
      // before the number serves as an index or an Op.
      posted = (header.op & chiplink::kPosted) != 0;
      if (!posted) ++report.link_calls_answered;
      const uint32_t index = header.op & ~chiplink::kPosted;
      // A number out of range is counted in the totals only; carry_out() then throws for it.
      if (index < report.answered_by_op.size()) {
        ++(posted ? report.posted_by_op : report.answered_by_op)[index];
      }
      // The world and the peers go on to the chip's time before the call is carried out.
      dev().clock().advance_to(dev().uptime_zero() + header.now_us);
      const Op op = static_cast<Op>(header.op & ~chiplink::kPosted);
      if (op == Op::kSetupDone || op == Op::kPassEnd) {
        // Taken before the return, so that report() is up to date once loop() has come back.
        if (op == Op::kPassEnd) take_figures();
        if (op == until) return;
        continue;  // a pass end during setup cannot come; a stray one is only noted
      }
      carry_out(op);
    }
  }

  void take_figures() {
    // The size must match exactly: a chip image built with another layout of the figures would
    // otherwise be misread.
    if (payload.size() != sizeof(chiplink::ChipFigures)) throw ChipStopped("bad chip figures");
    std::memcpy(&report.figures, payload.data(), sizeof report.figures);
    report.figures_seen = true;
    const chiplink::ChipFigures& f = report.figures;
    report.stack_high_water_max = std::max(report.stack_high_water_max, f.stack_high_water);
    report.idle_pass_instructions_max =
        std::max(report.idle_pass_instructions_max, f.idle_pass_instructions_max);
    report.pump_iteration_instructions_max =
        std::max(report.pump_iteration_instructions_max, f.pump_iteration_instructions_max);
    // Set, not added to, because the chip sends running totals. With 500 from earlier power-ons,
    // pass ends reporting 10 and then 25 give 510 and then 525.
    report.pump_iterations = pump_iterations_before + f.pump_iterations;
    report.pump_instructions = pump_instructions_before + f.pump_instructions;
    report.heap_peak_bytes = std::max(report.heap_peak_bytes, f.heap_peak_bytes);
    report.heap_peak_blocks = std::max(report.heap_peak_blocks, f.heap_peak_blocks);
    report.heap_settled_bytes = f.heap_live_bytes;
    // Taken once per power-on, while the settled figure follows every pass end. With a threshold
    // of 1000, pass ends at 900, 1100 and 1300 give the baseline from 1100 and the settled figure
    // from 1300.
    if (!report.heap_baseline_bytes && uptime() >= heap_baseline_after) {
      report.heap_baseline_bytes = f.heap_live_bytes;
    }
  }

  // Built by length, so NUL bytes inside the payload survive; kPublish relies on that to split it.
  std::string text() const { return std::string(payload.begin(), payload.end()); }

  [[noreturn]] void fault() {
    ChipFault f;
    f.at = uptime();
    // The payload is a register record followed by the reason's characters. A shorter one is
    // reported without registers, and describe() then gives the kind alone.
    if (payload.size() >= sizeof(chiplink::FaultRecord)) {
      std::memcpy(&f.registers, payload.data(), sizeof f.registers);
      f.has_registers = true;
      f.kind = fault_kind(f.registers.kind);
      f.reason.assign(payload.begin() + sizeof f.registers, payload.end());
    } else {
      f.kind = "fault";
    }
    // Stored before the throw, so the report still holds the fault after the exception has ended
    // the run.
    report.fault = f;
    throw ChipStopped("the chip stopped: " + describe(f));
  }

  // Carries out the request in hand. Each known call returns through answer(), or throws for a
  // fault; whatever breaks out of the switch ends as an unknown call. Handles arrive as unsigned
  // words and are cast back to int32_t, which restores negative ones.
  void carry_out(Op op) {
    const uint32_t a0 = header.arg0;
    const uint32_t a1 = header.arg1;
    const uint32_t a2 = header.arg2;
    SocketBackend& net = socket_backend();
    switch (op) {
      case Op::kHello: {
        chiplink::Greeting g{};
        // The greeting starts zeroed and the last byte is left alone, so the id stays terminated
        // even when it is cut to fit.
        std::strncpy(g.device_id, dev().device_id(), sizeof g.device_id - 1);
        g.process_us = process_us;
        return answer(0, &g, sizeof g);
      }
      // There is nothing to carry out: serve() has already moved the world on to the chip's time,
      // and the answer returns the device's.
      case Op::kIdle:
        return answer(0);
      case Op::kFault:
        // fault() does not return, so control cannot run on into the next case.
        fault();
      case Op::kPinMode:
        pinMode(static_cast<pin_t>(a0), static_cast<PinMode>(a1));
        return answer(0);
      case Op::kDigitalWrite:
        digitalWrite(static_cast<pin_t>(a0), static_cast<uint8_t>(a1));
        return answer(0);
      case Op::kDigitalRead:
        return answer(digitalRead(static_cast<pin_t>(a0)));
      case Op::kAnalogRead:
        return answer(analogRead(static_cast<pin_t>(a0)));
      case Op::kAnalogWrite:
        analogWrite(static_cast<pin_t>(a0), a1);
        return answer(0);
      case Op::kSerialBegin:
        Serial.begin(a0);
        return answer(0);
      case Op::kSerialReady:
        return answer(static_cast<bool>(Serial) ? 1 : 0);
      case Op::kSerialTimeout:
        Serial.setTimeout(a0);
        return answer(0);
      case Op::kSerialWrite:
        return answer(static_cast<int32_t>(Serial.write(payload.data(), payload.size())));
      case Op::kMinute: {
        const int minute = Time.minute();
        const TimeUs until = dev().wall_minute_until();
        // The end of the current minute, turned from the world's clock into uptime: 60,000,000
        // with power-on at 5,000,000 gives 55,000,000. An end at or before power-on gives 0, not a
        // wrapped unsigned number.
        const uint64_t ends = until > dev().uptime_zero() ? until - dev().uptime_zero() : 0;
        return answer(minute, &ends, sizeof ends);
      }
      case Op::kSignal: {
        // The cost is spent by hand because the values are read straight from the profile.
        // Strength goes first, then quality.
        dev().spend(dev().cost().signal_query_us);
        const DeviceProfile& p = dev().profile();
        const int32_t raw[2] = {p.signal_strength_raw, p.signal_quality_raw};
        return answer(0, raw, sizeof raw);
      }
      case Op::kResolve: {
        const IPAddress ip = Cellular.resolve(text().c_str());
        const uint8_t octets[4] = {ip[0], ip[1], ip[2], ip[3]};
        // The value is 0 whatever came of the lookup; the result is in the four octets alone.
        return answer(0, octets, sizeof octets);
      }
      case Op::kTcpConnect:
        return answer(net.tcp_connect(unpack(a0), static_cast<uint16_t>(a1)));
      case Op::kTcpOpen:
        return answer(net.tcp_open(static_cast<int32_t>(a0)) ? 1 : 0);
      case Op::kTcpPoll: {
        uint8_t buf[chiplink::kMaxPayload];
        const auto h = static_cast<int32_t>(a0);
        // One answer carries both the bytes and the open state. The read is capped by the chip's
        // request and by the buffer, and comes first, so the state is the one after it.
        const size_t n = net.tcp_read(h, buf, std::min<size_t>(a1, sizeof buf));
        return answer(net.tcp_open(h) ? 1 : 0, buf, static_cast<uint32_t>(n));
      }
      case Op::kTcpWrite:
        return answer(static_cast<int32_t>(
            net.tcp_write(static_cast<int32_t>(a0), payload.data(), payload.size())));
      case Op::kTcpClose:
        net.tcp_close(static_cast<int32_t>(a0));
        return answer(0);
      case Op::kTcpWait: {
        // a1 is in milliseconds and the deadline is absolute: 250 at 1,000,000 gives 1,250,000.
        // Converting to TimeUs first keeps the product out of 32-bit arithmetic on a1.
        const TimeUs deadline = dev().clock().now() + TimeUs{a1} * 1000u;
        return answer(net.tcp_wait_readable(static_cast<int32_t>(a0), deadline) ? 1 : 0);
      }
      case Op::kUdpBind:
        return answer(net.udp_bind(static_cast<uint16_t>(a0)));
      case Op::kUdpSend:
        return answer(net.udp_send(static_cast<int32_t>(a0), unpack(a1), static_cast<uint16_t>(a2),
                                   payload.data(), payload.size()));
      case Op::kUdpClose:
        net.udp_close(static_cast<int32_t>(a0));
        return answer(0);
      case Op::kCloudProcess:
        Cloud.process();
        return answer(0);
      case Op::kSystemProcess:
        system_process();
        return answer(0);
      case Op::kCloudConnected:
        return answer(Cloud.connected() ? 1 : 0);
      case Op::kPublish: {
        const std::string all = text();
        // The payload is the name, a NUL, then the data. Without a NUL, all of it is the name and
        // the data is empty.
        const size_t nul = all.find('\0');
        const std::string name = all.substr(0, nul);
        const std::string data = nul == std::string::npos ? "" : all.substr(nul + 1);
        // The handle is the index the new event will take, so the size has to be read before
        // publishing; kPublishState looks the event up by such a handle.
        const auto handle = static_cast<int32_t>(dev().cloud().events.size());
        (void)Cloud.publish(name.c_str(), data.c_str(), static_cast<int>(a0),
                            static_cast<PublishFlags>(a1));
        return answer(handle);
      }
      case Op::kPublishState: {
        const PublishResult r(static_cast<int32_t>(a0));
        // Three flags in one value: 1 done, 2 succeeded, 4 result. All three set give 7.
        return answer((r.isDone() ? 1 : 0) | (r.isSucceeded() ? 2 : 0) | (r.result() ? 4 : 0));
      }
      case Op::kHalt:
        dev().application_halted();
        return answer(0);
      // serve() handles the first two itself and kOpCount is no call, so none of them is expected
      // here; they share the error below.
      case Op::kSetupDone:
      case Op::kPassEnd:
      case Op::kOpCount:
        break;
    }
    throw ChipStopped("the chip asked for an unknown call " + std::to_string(header.op));
  }
};

// Starts no emulator: that is left to the power-on entry point, which must therefore run before
// setup() or loop() is served.
ChipFirmware::ChipFirmware(ChipSettings settings, uint32_t process_us, TimeUs heap_baseline_after)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->process_us = process_us;
  impl_->heap_baseline_after = heap_baseline_after;
  // The folders of runs killed outright, which could not remove their own.
  (void)remove_stale_chip_folders();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ChipFirmware::~ChipFirmware() = default;

Firmware ChipFirmware::firmware() {
  // The three functions keep this plain pointer, so the returned Firmware must not be called after
  // the ChipFirmware is gone.
  Impl* impl = impl_.get();
  return Firmware{[impl] { impl->power_on(); }, [impl] { impl->serve(Op::kSetupDone); },
                  [impl] { impl->serve(Op::kPassEnd); }};
}

const ChipReport& ChipFirmware::report() const {
  return impl_->report;
}

HeapFigures ChipFirmware::heap_figures() const {
  const ChipReport& r = impl_->report;
  HeapFigures h;
  // False again after a restart until the first pass end. Until then the live figures and counts
  // are zero, while the peaks still cover earlier power-ons.
  h.measured = r.figures_seen;
  h.live_bytes = r.figures.heap_live_bytes;
  h.live_blocks = r.figures.heap_live_blocks;
  h.allocations = r.figures.heap_allocations;
  h.frees = r.figures.heap_frees;
  h.peak_bytes = r.heap_peak_bytes;
  h.peak_blocks = r.heap_peak_blocks;
  h.power_ons = r.power_ons;
  h.settled_bytes = r.heap_settled_bytes;
  h.baseline_bytes = r.heap_baseline_bytes;
  return h;
}

CostModel chip_cost(const CostModel& scenario_cost) {
  // Starts from CostModel's defaults, not the scenario's, so a cost added to CostModel needs its
  // own line here. The zeroed ones are already paid for in the chip's own time and would otherwise
  // count twice.
  CostModel c;
  c.loop_overhead_us = 0;
  c.process_us = 0;  // posted: the chip counts it (ChipFirmware's process_us)
  c.clock_read_us = 0;
  c.pin_access_us = 0;
  c.analog_read_us = scenario_cost.analog_read_us;
  c.net_call_us = 0;
  c.console_call_us = 0;
  c.console_char_us = 0;
  c.signal_query_us = scenario_cost.signal_query_us;
  return c;
}

// Expects the op without its posted flag. kOpCount and numbers out of range give "unknown".
const char* op_name(Op op) {
  switch (op) {
    case Op::kHello:
      return "hello";
    case Op::kSetupDone:
      return "setup_done";
    case Op::kPassEnd:
      return "pass_end";
    case Op::kIdle:
      return "idle";
    case Op::kFault:
      return "fault";
    case Op::kPinMode:
      return "pin_mode";
    case Op::kDigitalWrite:
      return "digital_write";
    case Op::kDigitalRead:
      return "digital_read";
    case Op::kAnalogRead:
      return "analog_read";
    case Op::kAnalogWrite:
      return "analog_write";
    case Op::kSerialBegin:
      return "serial_begin";
    case Op::kSerialReady:
      return "serial_ready";
    case Op::kSerialTimeout:
      return "serial_timeout";
    case Op::kSerialWrite:
      return "serial_write";
    case Op::kMinute:
      return "minute";
    case Op::kSignal:
      return "signal";
    case Op::kResolve:
      return "resolve";
    case Op::kTcpConnect:
      return "tcp_connect";
    case Op::kTcpOpen:
      return "tcp_open";
    case Op::kTcpPoll:
      return "tcp_poll";
    case Op::kTcpWrite:
      return "tcp_write";
    case Op::kTcpClose:
      return "tcp_close";
    case Op::kTcpWait:
      return "tcp_wait";
    case Op::kUdpBind:
      return "udp_bind";
    case Op::kUdpSend:
      return "udp_send";
    case Op::kUdpClose:
      return "udp_close";
    case Op::kCloudProcess:
      return "cloud_process";
    case Op::kSystemProcess:
      return "system_process";
    case Op::kCloudConnected:
      return "cloud_connected";
    case Op::kPublish:
      return "publish";
    case Op::kPublishState:
      return "publish_state";
    case Op::kHalt:
      return "halt";
    case Op::kOpCount:
      break;
  }
  return "unknown";
}

std::string describe(const ChipFault& f) {
  std::string s = f.kind;
  // A reason that only repeats the kind is left out: "hard fault" with the reason "fault" stays
  // "hard fault".
  if (!f.reason.empty() && f.reason != "fault" && f.reason != f.kind) s += " (" + f.reason + ")";
  if (!f.has_registers) return s;
  const chiplink::FaultRecord& r = f.registers;
  // A halt is a call the program made, so the return address in lr tells where it came from, and
  // the other registers are not printed.
  if (r.kind == static_cast<uint32_t>(chiplink::FaultKind::kHalt)) {
    return s + " called from " + hex(r.lr);
  }
  s += " at pc " + hex(r.pc) + " (lr " + hex(r.lr) + ", sp " + hex(r.sp) + ", cfsr " + hex(r.cfsr) +
       ", hfsr " + hex(r.hfsr);
  // On a Cortex-M, CFSR bits 7 and 15 say whether MMFAR and BFAR hold a valid address; without
  // them the registers mean nothing. A cfsr of 0x00008200 has bit 15 set and bit 7 clear, so only
  // bfar is printed.
  if ((r.cfsr & (1u << 7)) != 0) s += ", address " + hex(r.mmfar);
  if ((r.cfsr & (1u << 15)) != 0) s += ", address " + hex(r.bfar);
  return s + ")";
}

}  // namespace sim::chip
