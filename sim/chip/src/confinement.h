// What the emulator may reach of the host. An image under test is untrusted code, and through
// semihosting it could ask the emulator to run a host command or open any host file. The
// emulator therefore runs in a Landlock domain that lets it read only what it needs to run
// (its program and libraries, the image) and write only in the link's own folder, and with the
// emulator's own sandbox, which forbids it to start any process.
#pragma once

#include <string>
#include <vector>

namespace sim::chip {

class Confinement {
 public:
  // The rules for an emulator at `program` (a full path) running `image`, writing in `folder`.
  // Throws ChipStopped when this host cannot confine a process (no Landlock).
  Confinement(const std::string& program, const std::string& image, const std::string& folder);
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // In the child between fork and exec: enters the domain. Only system calls; false on failure.
  bool enter() const;

  // The emulator's own options that forbid it to spawn processes or gain privileges.
  static std::vector<std::string> emulator_options();

 private:
  int ruleset_ = -1;
};

}  // namespace sim::chip
