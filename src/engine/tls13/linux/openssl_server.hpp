#pragma once
// Debian's `openssl s_server` as a real TLS 1.3 peer for tests: a child process on a port of its
// own on 127.0.0.1, with a fresh key and self-signed certificate in a temporary folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace ovrim::engine::tls13::test {

// A temporary folder with an EC P-256 key and a self-signed certificate for `name`.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& name, const std::string& curve = "P-256") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovrim-tls13-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const auto r = ovrim::testing::run_command({"openssl",
                                                "req",
                                                "-x509",
                                                "-newkey",
                                                "ec",
                                                "-pkeyopt",
                                                "ec_paramgen_curve:" + curve,
                                                "-nodes",
                                                "-keyout",
                                                key(),
                                                "-out",
                                                cert(),
                                                "-outform",
                                                "PEM",
                                                "-subj",
                                                "/CN=" + name,
                                                "-addext",
                                                "subjectAltName=DNS:" + name,
                                                "-days",
                                                "2"});
    ok_ = r.status == 0;
    const auto d = ovrim::testing::run_command(
        {"openssl", "x509", "-in", cert(), "-outform", "DER", "-out", dir_ + "/cert.der"});
    std::ifstream in(dir_ + "/cert.der", std::ios::binary);
    der_.assign(std::istreambuf_iterator<char>(in), {});
    ok_ = ok_ && d.status == 0 && !der_.empty();
  }
  ~TestCertificate() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  const std::vector<std::uint8_t>& der() const { return der_; }

 private:
  std::string dir_;
  std::vector<std::uint8_t> der_;
  bool ok_ = false;
};

// A child process whose standard output and error the test reads; it is ended when the object
// goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::close(fds[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the output until `text` shows up in it (true) or the output ends or `seconds` pass.
  bool wait_for(const std::string& text, int seconds = 20) {
    return wait_until([&] { return output_.find(text) != std::string::npos; }, seconds);
  }
  // The rest of the first complete line that starts with `prefix`, or "" after `seconds`.
  std::string line_after(const std::string& prefix, int seconds = 20) {
    std::size_t at = std::string::npos;
    const bool found = wait_until(
        [&] {
          at = output_.find(prefix);
          return at != std::string::npos && output_.find('\n', at) != std::string::npos;
        },
        seconds);
    if (!found) return {};
    const std::size_t from = at + prefix.size();
    return output_.substr(from, output_.find('\n', at) - from);
  }
  const std::string& output() const { return output_; }

 private:
  template <class Done>
  bool wait_until(Done done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class OpensslServer {
 public:
  // Starts `openssl s_server -tls1_3` with the certificate and extra arguments and waits (up to
  // 20 s) for it to say which port it accepts on.
  OpensslServer(const TestCertificate& cert, const std::vector<std::string>& extra)
      : child_(arguments(cert, extra)) {
    port_ = std::atoi(child_.line_after("ACCEPT 127.0.0.1:").c_str());
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  static std::vector<std::string> arguments(const TestCertificate& cert,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl",     "s_server", "-tls1_3",   "-accept",
                                  "127.0.0.1:0", "-cert",    cert.cert(), "-key",
                                  cert.key(),    "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace ovrim::engine::tls13::test
