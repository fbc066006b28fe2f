// The emulator is stopped through its group, and the group is emptied while the emulator is
// still a zombie: its id then cannot have been given to another process meanwhile.
#include "emulator_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "confinement.h"
#include "sim/chip/chip_firmware.h"

extern char** environ;

namespace sim::chip {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "on signal " + std::to_string(WTERMSIG(status));
  return "";
}

}  // namespace

void EmulatorProcess::start(const std::vector<std::string>& args, const std::string& folder,
                            const Confinement& confined, int in, int out) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  // Forked by hand, not spawned: the child enters the confinement between fork and exec, with
  // system calls only (the simulator may have other threads).
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own group first: a signal to the simulator's group from here on misses it.
    (void)setpgid(0, 0);
    // Dies with the simulator, even one killed outright.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    // SIGTERM is how the simulator asks it to end: neither ignored nor blocked, whatever the
    // simulator was started with.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigaction(SIGTERM, &dfl, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &term, nullptr) != 0 ||
        dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(folder.c_str()) != 0 ||
        !confined.enter()) {
      _exit(126);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) {
    const int e = errno;
    throw ChipStopped("cannot start " + args[0] + ": " + std::strerror(e));
  }
  pid_ = pid;
  // Also from this side, so that the group exists whichever of the two runs first; refused
  // (EACCES) once the child has gone on to exec, when it has done so itself.
  (void)setpgid(pid, pid);
}

bool EmulatorProcess::wait_for_end(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  const auto give_up = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    siginfo_t info{};
    // Not reaped yet (WNOWAIT): its group can still be emptied by its id.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) break;
    } else if (errno == ECHILD) {
      pid_ = -1;  // reaped elsewhere (SIGCHLD ignored): nothing left to stop by this id
      return true;
    } else if (errno != EINTR) {
      return false;
    }
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  (void)kill(-pid_, SIGKILL);  // whatever else is in its group
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
  return true;
}

bool EmulatorProcess::ended(std::string& how) {
  if (pid_ > 0 && !wait_for_end(std::chrono::milliseconds(0))) return false;
  how = describe_status(status_);
  return true;
}

std::string EmulatorProcess::finish() {
  if (!wait_for_end(kStopWait)) stop();
  return describe_status(status_);
}

void EmulatorProcess::stop() {
  if (pid_ <= 0) return;
  if (kill(-pid_, SIGTERM) != 0) (void)kill(pid_, SIGTERM);
  if (wait_for_end(kStopWait)) return;
  if (kill(-pid_, SIGKILL) != 0) (void)kill(pid_, SIGKILL);
  // SIGKILL cannot be refused: this wait ends.
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
}

}  // namespace sim::chip
