// A program a test starts and stops itself: standard error (and standard output, unless it
// goes to a file) read through pipes, every wait bounded in wall-clock time. The child dies
// with the test process, starts with SIGINT and SIGTERM at their defaults whatever the test
// runner left and with no descriptor of the test's open, and is killed by the destructor if it
// still runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sim::test {

struct ChildOptions {
  // Standard output into this file rather than a pipe: for a server that logs more than a
  // pipe holds while the test is busy elsewhere.
  std::filesystem::path stdout_file;
  rlim_t max_files = 0;  // the most descriptors the child may open; 0: the test's own limit
  // Standard input from a pipe the test writes (write_input, close_input) rather than /dev/null.
  bool stdin_pipe = false;
  // The child leads a process group of its own, as a shell's foreground job does, so that
  // send_group() reaches it and all it started in that group, as a terminal's Ctrl-C would.
  bool own_group = false;
  // Settings over the test's environment, as NAME=VALUE.
  std::vector<std::string> environment{};
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(std::vector<std::string> args, const ChildOptions& options = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool to_file = !options.stdout_file.empty();
    if (to_file) {
      out[1] = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out[1] < 0) return;
    } else if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      close_all({out[0], out[1]});
      return;
    }
    int in[2] = {-1, -1};
    if (options.stdin_pipe) {
      if (pipe2(in, O_CLOEXEC) != 0) {
        close_all({out[0], out[1], err[0], err[1]});
        return;
      }
      // A write to a child that has gone fails with EPIPE rather than ending the test.
      signal(SIGPIPE, SIG_IGN);
    }
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& set : options.environment) {
        replaced |= entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
      }
      if (!replaced) env_texts.push_back(entry);
    }
    for (const std::string& set : options.environment) env_texts.push_back(set);
    std::vector<char*> envp;
    for (std::string& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (options.own_group) setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      dup2(in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY), STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // Only what the program needs stays open, under the limit it is given.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit limit{options.max_files, options.max_files};
      if (options.max_files != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Also from this side, so that the group exists before the test signals it.
    if (pid_ > 0 && options.own_group) setpgid(pid_, pid_);
    close_all({out[1], err[1], in[0]});
    if (pid_ > 0) {
      fds_[0] = out[0];
      fds_[1] = err[0];
      input_ = in[1];
    } else {
      close_all({out[0], err[0], in[1]});
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_all({fds_[0], fds_[1], input_});
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

  // Reads until standard output (or error) holds `text`: false when the process ended or
  // `limit` passed first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(0, text, limit);
  }
  bool wait_for_error_output(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(1, text, limit);
  }

  // The first whole line of standard error that holds `marker`; "" when none came in `limit`.
  std::string error_line_with(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const size_t at = text_[1].find(marker);
      const size_t end = at == std::string::npos ? at : text_[1].find('\n', at);
      if (end != std::string::npos) {
        const size_t start = text_[1].rfind('\n', at);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        return text_[1].substr(from, end - from);
      }
      if (read_some(deadline) != Read::kMore) return "";
    }
  }
  // The number right after `marker` on a whole line of standard error (a port in a start-up
  // line); 0 when none came within `limit`.
  uint64_t number_after(const std::string& marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string line = error_line_with(marker, limit);
    if (line.empty()) return 0;
    const std::string rest = line.substr(line.find(marker) + marker.size());
    return rest.empty() || rest[0] < '0' || rest[0] > '9' ? 0 : std::stoull(rest);
  }

  // Writes to the child's standard input (ChildOptions::stdin_pipe): false when not all of it
  // went.
  bool write_input(const std::string& text) {
    size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == text.size();
  }
  // Ends the child's standard input.
  void close_input() {
    close_all({input_});
    input_ = -1;
  }

  void send(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // To the child's process group (ChildOptions::own_group), as a terminal sends Ctrl-C.
  void send_group(int sig) const {
    if (pid_ > 0 && !reaped_) kill(-pid_, sig);
  }

  // Waits for the process to end within `limit`, reading all it writes: its exit code, or -1
  // when it ended by a signal or had to be killed.
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (reaped_) return exit_code_;
    const auto deadline = Clock::now() + limit;
    Read r = Read::kMore;
    while ((r = read_some(deadline)) == Read::kMore) {
    }
    if (r == Read::kTimeUp) kill(pid_, SIGKILL);
    int status = 0;
    reaped_ = waitpid(pid_, &status, 0) == pid_;
    exit_code_ = r == Read::kEnd && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  // Asks the process to stop (SIGTERM) and waits as wait() does.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    send(SIGTERM);
    return wait(limit);
  }

  // Descriptors the process has open now.
  size_t descriptors() const {
    size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++n;
    }
    return n;
  }
  // A line of /proc/PID/status ("VmHWM:   12345 kB"), or "" when there is none.
  std::string status_line(const std::string& key) const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(key + ":", 0) == 0) return line;
    }
    return "";
  }

 private:
  enum class Read { kMore, kEnd, kTimeUp };

  static void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }

  bool wait_for(int stream, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (text_[stream].find(text) == std::string::npos) {
      if (read_some(deadline) != Read::kMore) return text_[stream].find(text) != std::string::npos;
    }
    return true;
  }

  // Reads what the pipes have: more text, the end of both (the process exited), or the
  // deadline.
  Read read_some(Clock::time_point deadline) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0) continue;
      p[n] = pollfd{fds_[i], POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) return Read::kEnd;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(p, n, static_cast<int>(left)) <= 0) return Read::kTimeUp;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        text_[which[k]].append(buf, static_cast<size_t>(got));
      } else {
        close(fds_[which[k]]);
        fds_[which[k]] = -1;
      }
    }
    return Read::kMore;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // standard output (when piped), standard error
  int input_ = -1;         // standard input, when piped
  std::string text_[2];
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace sim::test
