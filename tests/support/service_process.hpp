// The service binary run as a child process in a directory of its own, with
// its standard output and error read line by line, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace tarn::test {

// How the child is started beyond its conf.ini.
struct ServiceLimits {
  // Soft and hard RLIMIT_NOFILE, set before exec (the binary raises its soft
  // limit to the hard one); nullopt: inherited.
  std::optional<rlim_t> open_files;
};

class ServiceProcess {
 public:
  // Writes conf.ini (unless conf is nullopt) into a fresh directory and starts the binary there.
  ServiceProcess(const std::string& binary, std::optional<std::string> conf, ServiceLimits limits = {}) {
    char tmpl[] = "/tmp/tarn-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (conf) std::ofstream(dir_ / "conf.ini", std::ios::binary) << *conf;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      ::close(out[1]);
      ::close(err[1]);
      // the service starts with only its standard descriptors, like in production
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      if (limits.open_files) {
        const rlimit rl{*limits.open_files, *limits.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
      }
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  pid_t pid() const { return pid_; }

  std::optional<std::string> StdoutLine(std::chrono::milliseconds t = std::chrono::milliseconds(5000)) {
    return Line(out_, out_buf_, t);
  }
  // Standard error's next line after its time stamp ("2026/01/02 15:04:05 "); a
  // line without one comes back marked, so that no expected text can match it.
  std::optional<std::string> StderrLine(std::chrono::milliseconds t = std::chrono::milliseconds(5000)) {
    auto line = StampedStderrLine(t);
    if (!line) return line;
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    if (!std::regex_search(*line, m, stamp, std::regex_constants::match_continuous)) return "(no time stamp) " + *line;
    return line->substr(static_cast<std::size_t>(m.length(0)));
  }
  // The line as written, time stamp and all.
  std::optional<std::string> StampedStderrLine(std::chrono::milliseconds t = std::chrono::milliseconds(5000)) {
    return Line(err_, err_buf_, t);
  }

  // The exit status, or nullopt when the process is still running after `t`.
  std::optional<int> WaitExit(std::chrono::milliseconds t = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> Line(int fd, std::string& buf, std::chrono::milliseconds t) {
    const auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool exited_ = false;
};

}  // namespace tarn::test
