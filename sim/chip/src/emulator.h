// The emulator process of one power-on and the two host pipes of its link. Nothing here knows
// the link's calls: it moves requests in and answers out, and never waits for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_folder.h"
#include "emulator_process.h"
#include "link/link_protocol.h"
#include "sim/chip/chip_firmware.h"

namespace sim::chip {

class Emulator {
 public:
  // Starts the emulator of `settings` on its image in a fresh folder of its own, with
  // instruction counting and no sleep, and connects the link's pipes once the image has opened
  // them (within settings.open_limit_s). Throws ChipStopped when it cannot, ChipInterrupted when
  // settings.stop asks meanwhile; either way nothing of it is left.
  explicit Emulator(const ChipSettings& settings);
  // Closes the link, stops the emulator and removes its folder.
  ~Emulator() = default;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The next request; throws ChipStopped when the emulator ended or stayed silent too long,
  // ChipInterrupted when settings.stop asks while it waits.
  void next(chiplink::RequestHeader& header, std::vector<uint8_t>& payload);
  void answer(int32_t value, uint64_t now_us, const void* payload, uint32_t length);

  pid_t pid() const { return process_.pid(); }

 private:
  // A descriptor closed with its owner.
  struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close();
  };

  // Copies `len` bytes of the request stream out, reading more from the pipe as needed.
  void take(void* data, size_t len);
  // Reads what the pipe holds (at least one byte), waiting at most the answer limit.
  void fill();
  // Throws ChipInterrupted, with the emulator stopped, when the stop hook gives a signal.
  void stop_if_asked();
  // Closes the link and stops the emulator before a ChipStopped.
  void halt();
  std::string ended_how();

  // Destroyed in the reverse order: the pipes closed first, so that a chip waiting on one goes
  // on; then the emulator stopped; then its folder removed.
  ChipFolder folder_;
  EmulatorProcess process_;
  Fd requests_;
  Fd answers_;
  double limit_s_;
  std::function<int()> stop_;
  std::vector<uint8_t> in_;   // bytes read from the pipe, not yet taken
  std::vector<uint8_t> out_;  // the answer being written
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
};

}  // namespace sim::chip
