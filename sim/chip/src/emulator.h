// The emulator process of one power-on and the two host pipes of its link. Nothing here knows
// the link's calls: it moves requests in and answers out, and never waits for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/link_protocol.h"

namespace sim::chip {

class Emulator {
 public:
  // Starts `emulator` on `image` in a fresh folder of its own, with instruction counting and no
  // sleep, and connects the link's pipes. Throws when it cannot.
  Emulator(const std::string& emulator, const std::string& image, double answer_limit_s);
  ~Emulator();  // kills the emulator (by its pid) and removes the folder
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The next request; throws ChipStopped when the emulator ended or stayed silent too long.
  void next(chiplink::RequestHeader& header, std::vector<uint8_t>& payload);
  void answer(int32_t value, uint64_t now_us, const void* payload, uint32_t length);

 private:
  // Copies `len` bytes of the request stream out, reading more from the pipe as needed.
  void take(void* data, size_t len);
  // Reads what the pipe holds (at least one byte), waiting at most the answer limit.
  void fill();
  std::string ended_how();

  std::string folder_;
  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  double limit_s_;
  std::vector<uint8_t> in_;   // bytes read from the pipe, not yet taken
  std::vector<uint8_t> out_;  // the answer being written
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
};

}  // namespace sim::chip
