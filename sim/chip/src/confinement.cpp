#include "confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "sim/chip/chip_firmware.h"

namespace sim::chip {

namespace {

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
// Everything Landlock's first version governs; later versions' rights are added when known.
constexpr uint64_t kAllV1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

int abi_version() {
  const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

uint64_t handled_rights(int abi) {
  uint64_t r = kAllV1;
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
  return r;
}

// Rights that make sense on a file rather than a folder.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
                                 | LANDLOCK_ACCESS_FS_TRUNCATE
#endif
    ;

}  // namespace

Confinement::Confinement(const std::string& program, const std::string& image,
                         const std::string& folder) {
  const int abi = abi_version();
  if (abi < 1) {
    throw ChipStopped(
        "this host cannot confine the emulator (the kernel offers no Landlock): an image under "
        "test could reach the host's files through it, so it does not run");
  }
  const uint64_t handled = handled_rights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  ruleset_ = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset_ < 0) {
    throw ChipStopped(std::string("cannot confine the emulator: ") + std::strerror(errno));
  }
  namespace fs = std::filesystem;
  struct Rule {
    std::string path;
    uint64_t rights;
  };
  std::error_code ec;
  // The program's own installation: the folder above its folder (/usr for /usr/bin/...), as
  // its real path lies, so that an emulator installed elsewhere finds its libraries.
  const fs::path real = fs::canonical(program, ec);
  const fs::path folder_of_program = (ec ? fs::path(program) : real).parent_path();
  const std::string program_dir = folder_of_program.parent_path() == folder_of_program.root_path()
                                      ? folder_of_program.string()
                                      : folder_of_program.parent_path().string();
  const std::vector<Rule> rules = {
      // The emulator's program, its libraries and what the loader reads; its firmware files.
      {"/usr", kRead | kExecute},
      {"/lib", kRead | kExecute},
      {"/lib64", kRead | kExecute},
      {program_dir, kRead | kExecute},
      {"/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE},
      {"/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE},
      {"/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE},
      // The image, and the link's folder: its pipes and the emulator's log.
      {fs::absolute(image, ec).string(), LANDLOCK_ACCESS_FS_READ_FILE},
      {folder, handled},
  };
  for (const Rule& r : rules) {
    const int fd = ::open(r.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // a folder this host does not have (/lib64, say)
    landlock_path_beneath_attr beneath{};
    beneath.parent_fd = fd;
    beneath.allowed_access = r.rights & handled;
    if (!fs::is_directory(r.path, ec)) beneath.allowed_access &= kFileRights;
    const long rc =
        syscall(SYS_landlock_add_rule, ruleset_, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      ::close(ruleset_);
      throw ChipStopped("cannot confine the emulator to " + r.path + ": " + std::strerror(err));
    }
  }
}

Confinement::~Confinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

bool Confinement::enter() const {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_landlock_restrict_self, ruleset_, 0) == 0;
}

std::vector<std::string> Confinement::emulator_options() {
  return {"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"};
}

}  // namespace sim::chip
