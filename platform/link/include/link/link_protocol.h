// The link between the firmware image on the emulated chip and the simulator on the host: one
// request from the chip, one answer from the host, each a fixed header and a payload, all
// little-endian (both ends are). The chip writes requests to the host pipe `link.req` and reads
// answers from `link.ans` through semihosting, which stops the chip's clock until the host has
// answered. Every request carries the chip's clock; the host brings the world to that time,
// carries out the call, and answers with its own clock, which the chip then reads as its own
// (a call that blocks in the modem, a connect say, takes the world's time).
//
// A call whose result the chip does not need (a pin write, console bytes, the cloud's step, the
// end of a pass) is posted: it carries kPosted in its op, gets no answer, and waits in the
// chip's buffer until the next call that needs one; the host carries each out at the chip's
// time it carries, in order. Requests therefore come in batches, one write of the pipe each.
#pragma once

#include <cstdint>

namespace chiplink {

constexpr uint32_t kMagic = 0x4B4E494Cu;   // "LINK" in memory order; starts every header
constexpr uint32_t kMaxPayload = 2048;     // bytes in one request or answer, at most
constexpr uint32_t kPosted = 0x80000000u;  // in a request's op: no answer wanted

struct RequestHeader {
  uint32_t magic;
  uint32_t op;      // an Op
  uint32_t length;  // payload bytes that follow
  uint32_t arg0;    // the call's first numbers (a pin, a socket handle, a port)
  uint32_t arg1;
  uint32_t arg2;
  uint64_t now_us;  // the chip's clock when it asked
};

struct AnswerHeader {
  uint32_t magic;
  int32_t value;    // the call's result
  uint32_t length;  // payload bytes that follow
  uint32_t pad;
  uint64_t now_us;  // the host's clock after the call: the chip's clock from now on
};

static_assert(sizeof(RequestHeader) == 32, "request header layout");
static_assert(sizeof(AnswerHeader) == 24, "answer header layout");

enum class Op : uint32_t {
  kHello = 1,       // after reset; answer: a Greeting
  kSetupDone,       // setup() returned
  kPassEnd,         // loop() returned; payload: ChipFigures
  kIdle,            // the chip waits (a delay): the world may go on to its clock
  kFault,           // the chip halts; payload: FaultRecord, then the reason text
  kPinMode,         // arg0 pin, arg1 mode
  kDigitalWrite,    // arg0 pin, arg1 level
  kDigitalRead,     // arg0 pin; value: the level
  kAnalogRead,      // arg0 pin; value: the count
  kAnalogWrite,     // arg0 pin, arg1 value
  kSerialBegin,     // arg0 baud
  kSerialReady,     // value: 1 when the port is open
  kSerialTimeout,   // arg0 ms
  kSerialWrite,     // payload: the bytes; value: the count taken
  kMinute,          // value: the minute of the hour; payload: uint64, the uptime when it ends
  kSignal,          // answer payload: two int32, strength and quality raw (negative: none)
  kResolve,         // payload: the name; answer payload: 4 address bytes
  kTcpConnect,      // arg0 address (octets in order), arg1 port; value: handle or -1
  kTcpOpen,         // arg0 handle; value: 1 when established and not closed by the peer
  kTcpPoll,         // arg0 handle, arg1 most bytes; value: as kTcpOpen; payload: the bytes taken
  kTcpWrite,        // arg0 handle, payload: the bytes; value: the count sent
  kTcpClose,        // arg0 handle
  kTcpWait,         // arg0 handle, arg1 ms to wait at most; value: 1 when bytes are readable
  kUdpBind,         // arg0 port; value: handle or -1
  kUdpSend,         // arg0 handle, arg1 address, arg2 port, payload: the datagram; value: sent
  kUdpClose,        // arg0 handle
  kCloudProcess,    // Cloud.process()
  kSystemProcess,   // system_process()
  kCloudConnected,  // value: 1 when connected
  kPublish,         // arg0 ttl, arg1 flags, payload: name, NUL, data; value: the result handle
  kPublishState,    // arg0 handle; value: bit 0 done, bit 1 succeeded, bit 2 the cloud's result
  kHalt,            // the application halted for good (System.halt)
  kOpCount
};

// The host's greeting: who the device is, and what the device OS's own work costs. A posted
// call cannot tell the chip how long it took, so the chip counts that time itself.
struct Greeting {
  char device_id[32];   // NUL-terminated
  uint32_t process_us;  // one Cloud.process() or system_process()
  uint32_t pad;
};

// What the chip measures of itself, sent at the end of every loop pass.
struct ChipFigures {
  // The firmware's own figures the run reports at its end.
  int32_t state;
  uint32_t samples;
  int32_t ml_to_collect;
  float depth;
  float batt_volt;
  int32_t threshold;
  int32_t sample_interval_min;
  int32_t sample_bottle_ml;
  uint32_t pad0;
  // The heap: bytes and blocks the firmware holds, and their peaks since reset.
  uint32_t heap_live_bytes;
  uint32_t heap_live_blocks;
  uint32_t heap_peak_bytes;
  uint32_t heap_peak_blocks;
  uint32_t heap_allocations;
  uint32_t heap_frees;
  uint32_t heap_failures;  // allocations the heap could not serve
  // The application stack: bytes ever used (the painted stack's high-water mark), and its size.
  uint32_t stack_high_water;
  uint32_t stack_size;
  // Instructions of the emulated core (one per cycle at the model's rate): the last idle pass
  // of loop() and the longest; the iterations of the pump phases, their total and the longest.
  // Time the chip spends waiting for the host is not in them.
  uint32_t idle_pass_instructions;
  uint32_t idle_pass_instructions_max;
  uint32_t pump_iterations;
  uint32_t pump_iteration_instructions_max;
  uint64_t pump_instructions;
  // Link calls made in those iterations, and the instructions of one link call on the chip's
  // side (the least of a few measured at start-up): the share of the iterations that a device,
  // whose platform calls are register accesses and OS calls, would not spend this way.
  uint64_t pump_link_calls;
  uint32_t link_call_instructions;
  uint32_t pad1;
  uint32_t passes;
  uint32_t pad;
};

// What the chip's fault handler saw.
struct FaultRecord {
  uint32_t pc;
  uint32_t lr;
  uint32_t sp;
  uint32_t cfsr;   // configurable fault status
  uint32_t hfsr;   // hard fault status
  uint32_t mmfar;  // memory-management fault address
  uint32_t bfar;   // bus fault address
  uint32_t kind;   // a FaultKind
};

enum class FaultKind : uint32_t {
  kHardFault = 1,
  kMemManage,
  kBusFault,
  kUsageFault,
  kStackOverflow,  // the stack reached its guard
  kHalt,           // the firmware halted (out of memory, a failed assertion, ...)
};

}  // namespace chiplink
