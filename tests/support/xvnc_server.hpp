// TigerVNC's Xvnc as a child process: a real VNC server on a loopback port
// of its own that asks for VNC Authentication against a password file the
// test gives (the 8 bytes `vncpasswd -f` writes). It answers with its RFB
// version when the constructor returns; the destructor ends it.
#pragma once

#include "support/raw_socket.hpp"
#include "support/test_certs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

class XvncServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/Xvnc";
  static bool Installed() { return ::access(kBinary, X_OK) == 0; }

  // `password_file`: the file's bytes, the password DES-encrypted under VNC's fixed key.
  explicit XvncServer(const std::string& password_file) {
    passwd_ = dir_.Write("passwd", password_file);
    // the port, or the X display's lock, may be another's by the time Xvnc takes it: then try others
    for (int attempt = 0; attempt < 8; ++attempt) {
      port_ = FreePort();
      display_ = 100 + static_cast<int>((::getpid() + attempt * 37) % 800);
      if (TryStart()) return;
    }
    throw std::runtime_error("Xvnc did not start: " + Log());
  }
  ~XvncServer() { Stop(); }
  XvncServer(const XvncServer&) = delete;
  XvncServer& operator=(const XvncServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_.Path("xvnc.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Its framebuffer, as ServerInit must tell it.
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;

 private:
  bool TryStart() {
    const std::string display = ":" + std::to_string(display_);
    const std::string port = std::to_string(port_);
    const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string log = dir_.Path("xvnc.log");
    std::vector<std::string> args{kBinary,    display,          "-rfbport", port,        "-localhost", "-rfbauth",
                                  passwd_,    "-SecurityTypes", "VncAuth",  "-geometry", geometry,     "-depth",
                                  "24",       "-nolisten",      "tcp",      "-nolisten", "unix",       "-desktop",
                                  "tarn-test"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // the server dies with the test, even one that crashed, and keeps none of its descriptors
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it ended: most likely the port or the display was taken
        return false;
      }
      if (Greets()) return true;
      // a process starting has no event to wait for: look again shortly
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
  }

  // Whether the port answers with an RFB version within half a second; the probe goes before any security step.
  bool Greets() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return false;
    }
    RawSocket s(fd);
    const auto line = s.Read(12, Ms(500));
    return line && line->rfind("RFB ", 0) == 0;
  }

  // SIGTERM first, so Xvnc removes its display's lock file; SIGKILL if it lingers past two seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  TempDir dir_;
  std::string passwd_;
  std::uint16_t port_ = 0;
  int display_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarn::test
