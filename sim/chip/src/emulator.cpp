// The emulator of the chip and the link's pipes: `link.req` carries requests from the chip,
// `link.ans` answers to it. Both are FIFOs in a folder of the emulator's own, which it opens by
// these names through semihosting.
#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace sim::chip {

namespace {

using Clock = std::chrono::steady_clock;

// "20", "0.5": a number of seconds as given.
std::string seconds_text(double s) {
  std::ostringstream text;
  text << s;
  return text.str();
}

}  // namespace

std::string emulator_program(const std::string& name) {
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = std::filesystem::absolute(name).string();
  } else {
    const char* dirs_env = std::getenv("PATH");
    const std::string dirs = dirs_env != nullptr ? dirs_env : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size() && path.empty();) {
      const size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, end - at) + "/" + name;
      std::error_code ec;
      if (end > at && std::filesystem::is_regular_file(candidate, ec) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
      }
      at = end + 1;
    }
    if (path.empty()) throw ChipStopped("the emulator " + name + " is not found on PATH");
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw ChipStopped("the emulator " + path + " does not exist");
  }
  if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) {
    throw ChipStopped("the emulator " + path + " is not an executable file");
  }
  return path;
}

void Emulator::Fd::close() {
  if (fd >= 0) (void)::close(fd);
  fd = -1;
}

Emulator::Emulator(const ChipSettings& settings)
    : limit_s_(settings.answer_limit_s), stop_(settings.stop) {
  // A chip that ends while an answer is on its way must not end the simulator with it.
  (void)signal(SIGPIPE, SIG_IGN);
  const std::string& folder = folder_.path();
  const std::string req = folder + "/link.req";
  const std::string ans = folder + "/link.ans";
  if (mkfifo(req.c_str(), 0600) != 0 || mkfifo(ans.c_str(), 0600) != 0) {
    throw ChipStopped(std::string("cannot make the link's pipes: ") + std::strerror(errno));
  }
  // The read end first, without waiting: the chip's open for writing then finds a reader.
  requests_.fd = ::open(req.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (requests_.fd < 0) throw ChipStopped("cannot open the link's request pipe");

  const std::string log = folder + "/emulator.log";
  const std::string program = emulator_program(settings.emulator);
  const Confinement confined(program, settings.image, folder);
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
                                   std::filesystem::absolute(settings.image).string()};
  for (const std::string& o : Confinement::emulator_options()) args.push_back(o);
  Fd in;
  Fd out;
  in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  out.fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in.fd < 0 || out.fd < 0) {
    throw ChipStopped("cannot open the emulator's log: " + std::string(std::strerror(errno)));
  }
  process_.start(args, folder, confined, in.fd, out.fd);
  in.close();
  out.close();
  // The answer pipe opens for writing only once the chip has opened it for reading.
  const auto give_up = Clock::now() + std::chrono::duration<double>(settings.open_limit_s);
  for (;;) {
    answers_.fd = ::open(ans.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (answers_.fd >= 0) break;
    if (errno != ENXIO) throw ChipStopped("cannot open the link's answer pipe");
    std::string how;
    if (process_.ended(how)) {
      throw ChipStopped("the emulator ended " + how + " before the link opened: " + ended_how());
    }
    stop_if_asked();
    if (Clock::now() > give_up) {
      halt();
      throw ChipStopped("the chip never opened the link (waited " +
                        seconds_text(settings.open_limit_s) + " s of wall-clock time)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Left without blocking: a chip that stops reading its answers fills the pipe, and the host
  // then waits for room as it waits for a request, within the answer limit.
}

void Emulator::halt() {
  requests_.close();
  answers_.close();
  process_.stop();
}

void Emulator::stop_if_asked() {
  if (!stop_) return;
  if (const int sig = stop_(); sig != 0) {
    halt();
    throw ChipInterrupted(sig);
  }
}

std::string Emulator::ended_how() {
  std::ifstream in(folder_.path() + "/emulator.log");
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
    // would cost a call for nothing. A stop signal is seen within a tenth of a second.
    pollfd fd{requests_.fd, POLLIN, 0};
    const int ready = poll(&fd, 1, 100);
    if (ready > 0) {
      const ssize_t n = ::read(requests_.fd, in_.data() + in_len_, in_.size() - in_len_);
      if (n > 0) {
        in_len_ += static_cast<size_t>(n);
        return;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The chip's end closed: the emulator ended (an exit from the image, or a crash), or
        // the image closed the pipe itself and is given a moment to end.
        requests_.close();
        answers_.close();
        const std::string how = process_.finish();
        throw ChipStopped("the emulator ended" + (how.empty() ? "" : " " + how) + ": " +
                          ended_how());
      }
    }
    stop_if_asked();
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s_) {
      halt();
      throw ChipStopped("the chip stopped answering (no link call for " + seconds_text(limit_s_) +
                        " s of wall-clock time)");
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
  auto start = Clock::now();
  while (done < out.size()) {
    const ssize_t n = ::write(answers_.fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      start = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) throw ChipStopped("the chip closed the link");
    pollfd fd{answers_.fd, POLLOUT, 0};
    (void)poll(&fd, 1, 100);
    stop_if_asked();
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s_) {
      halt();
      throw ChipStopped("the chip stopped reading its answers (none taken for " +
                        seconds_text(limit_s_) + " s of wall-clock time)");
    }
  }
}

}  // namespace sim::chip
