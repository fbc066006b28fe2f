// The emulator's folder of one power-on, in the temporary folder (TMPDIR): the link's pipes and
// the emulator's log. It is removed when the power-on ends, however the run ends; and since a
// process killed outright removes nothing, each folder is locked by its run while it lives and
// the next run removes those whose lock is free.
#pragma once

#include <string>

namespace sim::chip {

class ChipFolder {
 public:
  // Makes and locks a fresh folder. Throws ChipStopped when it cannot.
  ChipFolder();
  ~ChipFolder();  // removes the folder with all in it
  ChipFolder(const ChipFolder&) = delete;
  ChipFolder& operator=(const ChipFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_ = -1;  // the folder itself, open and locked while this lives
};

// Removes the emulator folders in the temporary folder that no live run holds (their run was
// killed): only folders of this user's, named as ChipFolder names them and holding the link's
// pipe (or nothing). Returns how many it removed.
int remove_stale_chip_folders();

}  // namespace sim::chip
