// telemetry-server as a process on loopback: it prints each finding as it is made and, when
// stopped by a signal, the count of findings. The test starts the server itself, on ports the
// system picks, bounds every wait and stops the server by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One request on a fresh connection; the answer, read until the server closes its side (at
// most 5 s).
std::string ask(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

class ServerProcess {
 public:
  // Starts the server with standard output into `out`; standard error comes through a pipe.
  ServerProcess(std::vector<std::string> args, const fs::path& out) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err[2];
    if (out_fd < 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      if (getppid() != parent) _exit(126);
      dup2(out_fd, STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_fd);
    close(err[1]);
    err_fd_ = err[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The text port from the start-up line on standard error; 0 when none came within 20 s.
  uint16_t text_port() {
    const std::string marker = "text tcp 127.0.0.1:";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (err_.find(marker) == std::string::npos ||
           err_.find('\n', err_.find(marker)) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{err_fd_, POLLIN, 0};
      if (err_fd_ < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return 0;
      char buf[512];
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) return 0;
      err_.append(buf, static_cast<size_t>(n));
    }
    return static_cast<uint16_t>(std::stoi(err_.substr(err_.find(marker) + marker.size())));
  }

  // Sends SIGTERM and waits up to 10 s for the exit, seen as the end of standard error: its
  // exit code, or -1 (the destructor then kills it).
  int stop() {
    if (pid_ <= 0 || err_fd_ < 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{err_fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return -1;
      char buf[512];
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      err_.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    reaped_ = waitpid(pid_, &status, 0) == pid_;
    return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& err_text() const { return err_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

TEST(TelemetryServerProcess, PrintsEachFindingAndTheirCountWhenStopped) {
  const fs::path dir = fs::path(::testing::TempDir()) / "telemetry-server-findings";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path out = dir / "server.out";
  {
    // --seconds bounds the server should the test fail to stop it.
    ServerProcess server({TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0", "--udp-port",
                          "0", "--token", kToken, "--seconds", "60"},
                         out);
    const uint16_t port = server.text_port();
    ASSERT_NE(port, 0) << server.err_text();
    const std::string head = std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>";
    EXPECT_EQ(ask(port, head + "Level_cm:|end"), "ERROR|bad value");
    EXPECT_EQ(ask(port, head + "Level_cm:21.5|end"), "OK");
    EXPECT_EQ(server.stop(), 0);
  }
  std::istringstream text(read_file(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << read_file(out);
  // The finding comes first, as it was made while its request was handled.
  EXPECT_EQ(lines[0].substr(0, 8), "FINDING ");
  EXPECT_EQ(lines[0].find_first_not_of("0123456789", 8), 20u) << lines[0];
  EXPECT_EQ(lines[0].substr(20), " tcp dot without a value: \"Level_cm:\"");
  EXPECT_NE(lines[1].find(" tcp bad request "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" tcp POST dev 1 dots -> OK"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "findings: 1");
  fs::remove_all(dir);
}

}  // namespace
