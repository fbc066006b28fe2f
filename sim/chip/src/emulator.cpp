// The emulator of the chip and the link's pipes: `link.req` carries requests from the chip,
// `link.ans` answers to it. Both are FIFOs in a folder of the emulator's own, which it opens by
// these names through semihosting.
#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "confinement.h"
#include "sim/chip/chip_firmware.h"

extern char** environ;

namespace sim::chip {

namespace {

using Clock = std::chrono::steady_clock;

// The emulator's program as a full path: as given when it names a folder, else found on PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::absolute(name).string();
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  throw ChipStopped("cannot start " + name + ": not found on PATH");
}

std::string make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sampler-chip-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw ChipStopped(std::string("cannot make the emulator's folder: ") + std::strerror(errno));
  }
  return pattern;
}

}  // namespace

Emulator::Emulator(const std::string& emulator, const std::string& image, double answer_limit_s)
    : folder_(make_folder()), limit_s_(answer_limit_s) {
  // A chip that ends while an answer is on its way must not end the simulator with it.
  (void)signal(SIGPIPE, SIG_IGN);
  const std::string req = folder_ + "/link.req";
  const std::string ans = folder_ + "/link.ans";
  if (mkfifo(req.c_str(), 0600) != 0 || mkfifo(ans.c_str(), 0600) != 0) {
    throw ChipStopped(std::string("cannot make the link's pipes: ") + std::strerror(errno));
  }
  // The read end first, without waiting: the chip's open for writing then finds a reader.
  requests_ = ::open(req.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (requests_ < 0) throw ChipStopped("cannot open the link's request pipe");

  const std::string log = folder_ + "/emulator.log";
  const std::string program = find_program(emulator);
  const Confinement confined(program, image, folder_);
  std::vector<std::string> args = {program,
                                   "-M",
                                   "mps2-an386",
                                   "-nographic",
                                   "-monitor",
                                   "none",
                                   "-serial",
                                   "none",
                                   "-icount",
                                   "shift=4,sleep=off",
                                   "-semihosting-config",
                                   "enable=on,target=native",
                                   "-kernel",
                                   std::filesystem::absolute(image).string()};
  for (const std::string& o : Confinement::emulator_options()) args.push_back(o);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    throw ChipStopped("cannot open the emulator's log: " + std::string(std::strerror(errno)));
  }
  // Forked by hand, not spawned: the child enters the confinement between fork and exec, with
  // system calls only (the simulator may have other threads).
  pid_ = fork();
  if (pid_ == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(folder_.c_str()) != 0 ||
        !confined.enter()) {
      _exit(126);
    }
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  const int fork_error = errno;
  ::close(in);
  ::close(out);
  if (pid_ < 0) {
    pid_ = -1;
    throw ChipStopped("cannot start " + emulator + ": " + std::strerror(fork_error));
  }
  // The answer pipe opens for writing only once the chip has opened it for reading.
  const auto give_up = Clock::now() + std::chrono::duration<double>(limit_s_);
  for (;;) {
    answers_ = ::open(ans.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (answers_ >= 0) break;
    if (errno != ENXIO) throw ChipStopped("cannot open the link's answer pipe");
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw ChipStopped("the emulator ended before the link opened: " + ended_how());
    }
    if (Clock::now() > give_up) throw ChipStopped("the chip never opened the link");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Answers are small and the pipe holds 64 KiB: plain blocking writes from here.
  (void)fcntl(answers_, F_SETFL, fcntl(answers_, F_GETFL) & ~O_NONBLOCK);
}

Emulator::~Emulator() {
  if (pid_ > 0) {
    (void)kill(pid_, SIGKILL);
    int status = 0;
    (void)waitpid(pid_, &status, 0);
  }
  if (requests_ >= 0) (void)::close(requests_);
  if (answers_ >= 0) (void)::close(answers_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string Emulator::ended_how() {
  std::ifstream in(folder_ + "/emulator.log");
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "no message" : out;
}

void Emulator::fill() {
  if (in_pos_ == in_len_) in_pos_ = in_len_ = 0;
  if (in_.empty()) in_.resize(8192);
  if (in_.size() - in_len_ < 4096) {
    // Unread bytes to the front, so that a whole request always fits.
    std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
    if (in_.size() < in_len_ + 8192) in_.resize(in_len_ + 8192);
  }
  const auto start = Clock::now();
  for (;;) {
    // Wait first: the chip usually answers within microseconds, and a read that finds nothing
    // would cost a call for nothing.
    pollfd fd{requests_, POLLIN, 0};
    const int ready = poll(&fd, 1, 100);
    if (ready > 0) {
      const ssize_t n = ::read(requests_, in_.data() + in_len_, in_.size() - in_len_);
      if (n > 0) {
        in_len_ += static_cast<size_t>(n);
        return;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The chip's end closed: the emulator ended (an exit from the image, or a crash).
        int status = 0;
        std::string how = "the emulator ended";
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
          pid_ = -1;
          if (WIFEXITED(status)) how += " with exit code " + std::to_string(WEXITSTATUS(status));
          if (WIFSIGNALED(status)) how += " on signal " + std::to_string(WTERMSIG(status));
        }
        throw ChipStopped(how + ": " + ended_how());
      }
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s_) {
      throw ChipStopped("the chip stopped answering (no link call for " +
                        std::to_string(static_cast<int>(limit_s_)) + " s of wall-clock time)");
    }
  }
}

void Emulator::take(void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    if (in_pos_ == in_len_) fill();
    const size_t n = std::min(len, in_len_ - in_pos_);
    std::memcpy(p, in_.data() + in_pos_, n);
    in_pos_ += n;
    p += n;
    len -= n;
  }
}

void Emulator::next(chiplink::RequestHeader& header, std::vector<uint8_t>& payload) {
  take(&header, sizeof header);
  if (header.magic != chiplink::kMagic || header.length > chiplink::kMaxPayload + 256) {
    throw ChipStopped("the chip sent a broken request");
  }
  payload.resize(header.length);
  if (header.length > 0) take(payload.data(), header.length);
}

void Emulator::answer(int32_t value, uint64_t now_us, const void* payload, uint32_t length) {
  std::vector<uint8_t>& out = out_;  // kept: every answered call passes here
  out.resize(sizeof(chiplink::AnswerHeader) + length);
  const chiplink::AnswerHeader h{chiplink::kMagic, value, length, 0, now_us};
  std::memcpy(out.data(), &h, sizeof h);
  if (length > 0) std::memcpy(out.data() + sizeof h, payload, length);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(answers_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ChipStopped("the chip closed the link");
    done += static_cast<size_t>(n);
  }
}

}  // namespace sim::chip
