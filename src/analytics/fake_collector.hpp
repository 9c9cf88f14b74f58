#pragma once
// Tests only (Linux): the scripted fake collector of tools/fake-collector run as a child process.
// Commands go to its standard input and answers come back on its standard output, one JSON line
// each; it listens on a free loopback port and records every request it receives.

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace ovrim::analytics::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeCollector {
 public:
  // Plain HTTP, or HTTPS with the given PEM certificate chain and key.
  explicit FakeCollector(const std::string& cert_file = {}, const std::string& key_file = {}) {
    const char* root = std::getenv("OVRIM_SOURCE_DIR");
    if (root == nullptr) throw std::runtime_error("OVRIM_SOURCE_DIR is not set");
    // Debian's interpreter directly when it is there: a version manager's shim costs seconds.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python,
                                     std::string(root) + "/tools/fake-collector/fake_collector.py"};
    if (!cert_file.empty()) {
      args.insert(args.end(), {"--tls-cert", cert_file, "--tls-key", key_file});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    port_ = read_line().at("port").get<int>();
  }
  ~FakeCollector() {
    if (to_ != nullptr) std::fclose(to_);  // end of input stops it
    if (from_ != nullptr) std::fclose(from_);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(50000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>/"
  std::string origin(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

  void script(const std::string& path, const nlohmann::json& replies) {
    command({{"op", "script"}, {"path", path}, {"replies", replies}});
  }
  void set_default(const std::string& path, const nlohmann::json& reply) {
    command({{"op", "default"}, {"path", path}, {"reply", reply}});
  }
  void reset() { command({{"op", "reset"}}); }

  std::vector<RecordedRequest> requests() {
    std::vector<RecordedRequest> out;
    const nlohmann::json answer = command({{"op", "requests"}});
    for (const auto& r : answer.at("requests")) {
      RecordedRequest rec{r.at("method"), r.at("path"), r.at("query"), {}, {}};
      for (const auto& h : r.at("headers")) rec.headers.emplace_back(h.at(0), h.at(1));
      auto body = common::base64_decode(r.at("body_b64").get<std::string>());
      if (body) rec.body.assign(body->begin(), body->end());
      out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  nlohmann::json command(const nlohmann::json& c) {
    const std::string line = c.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
    return read_line();
  }
  nlohmann::json read_line() {
    std::string line;
    for (int ch = std::fgetc(from_); ch != EOF && ch != '\n'; ch = std::fgetc(from_)) {
      line.push_back(static_cast<char>(ch));
    }
    if (line.empty()) throw std::runtime_error("fake collector did not answer");
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  int port_ = 0;
};

}  // namespace ovrim::analytics::testing

#endif
