// The routing core as the service meets it: a real child process, its standard streams and its
// exit code. Every run that may reach "ready" gets a network namespace of its own, because the
// engine then brings up a tunnel device, addresses and routes.

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.hpp"
#include "routing_core/test_documents.hpp"

namespace ovrim::routing_core {
namespace {

using test::frame;
using test::replace_all;

struct Transcript {
  std::vector<std::string> lines;
  std::string stderr_text;
  // Stays -1 when the child did not exit by itself, for example when it was killed at the
  // deadline; no real exit code is negative.
  int exit_code = -1;
};

// In the child, before exec: a fresh network namespace with its loopback interface up.
void enter_own_network() {
  // Each step of the child that fails has its own exit code: 120 for the namespace, 121 and 122
  // for the loopback flags, 127 for the exec. The parent finds it in the transcript's exit_code.
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(120);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strcpy(req.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &req) != 0) ::_exit(121);
  // The flags are read first and written back with IFF_UP added, so the interface keeps the
  // others.
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) ::_exit(122);
  ::close(s);
}

// Decides when the child's standard input ends. With arguments or close_after_write it ends before
// any output is read. Otherwise "ready" triggers either the after_ready bytes, which leave the
// input open, or the close. If neither happens, it is closed once the output has ended.
struct RunOptions {
  std::vector<std::string> args{};
  std::vector<std::string> env{};
  std::string input{};  // written at once
  bool close_after_ready = true;
  std::string after_ready{};       // written after "ready" before closing (the stop byte)
  bool close_after_write = false;  // end standard input right after the input
};

// Reads standard output by lines until it ends, with an overall bound.
Transcript run_core(const char* program, const RunOptions& o) {
  int in[2], out[2], err[2];
  // The child's original pipe ends vanish at exec, while the copies dup2 makes on 0, 1 and 2 stay.
  // Otherwise the core would hold the write end of its own input and never see it end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so they are taken only after it has stopped growing; the
  // same holds for the environment below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = o.env;
  // The child gets this environment instead of the test's own, so variables set around the test
  // run cannot change the result.
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    enter_own_network();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int input = in[1];
  // A core that refuses the frame stops reading; the rest of a large frame then fails to write.
  std::signal(SIGPIPE, SIG_IGN);
  // Writing has its own thread, so a frame larger than the pipe holds cannot keep this thread from
  // reading the output. The thread refers to the options, so it is joined before this function
  // returns.
  std::thread writer([input, &o] {
    std::string_view rest = o.input;
    while (!rest.empty()) {
      // A write may take only part of the frame; the loop goes on with the rest.
      const ssize_t n = ::write(input, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  if (!o.args.empty() || o.close_after_write) {
    // Joined before the close, so that the whole input is written first. From here on -1 marks the
    // input as closed, and the later steps skip it.
    writer.join();
    ::close(input);
    input = -1;
  }

  Transcript t;
  std::string pending;
  std::string errors;
  // The bound covers the whole run. The one-second poll below lets it be checked even while the
  // child is silent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    // poll ignores a negative descriptor, so a stream that has ended does not keep waking the loop
    // while the other is still open.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0) continue;
    char buf[4096];
    // A pipe whose writer is gone may report only POLLHUP; the read then returns 0, which marks
    // the stream as ended.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) {
        out_open = false;
      } else {
        pending.append(buf, static_cast<std::size_t>(n));
        // A read can hold several lines or stop inside one: "ready\ndi" yields the line "ready"
        // and leaves "di" for the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          t.lines.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          if (t.lines.back() == "ready" && input >= 0 && o.close_after_ready) {
            // The frame must be complete before the stop byte, or before the close that would cut
            // it short.
            if (writer.joinable()) writer.join();
            if (!o.after_ready.empty()) {
              (void)!::write(input, o.after_ready.data(), o.after_ready.size());
            } else {
              ::close(input);
              input = -1;
            }
          }
        }
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) {
        err_open = false;
      } else {
        errors.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Output that ends without a newline is marked, so that it cannot equal an expected line.
  if (!pending.empty()) t.lines.push_back("<unterminated>" + pending);
  if (input >= 0) ::close(input);
  if (writer.joinable()) writer.join();
  // A stream still open here means the deadline has passed; without the kill, waitpid could wait
  // without end.
  if (out_open || err_open) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(err[0]);
  t.stderr_text = errors;
  t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

class TranscriptTest : public ::testing::Test {
 protected:
  // The documents name files in this folder, such as apps.json, so it has to exist for as long as
  // the core runs. Every test gets its own.
  platform::testing::TempFolder folder;

  std::string golden(const std::string& name) {
    auto text = test::golden_document(folder.path(), name);
    // A document that was not loaded as expected is reported here by its name, not only later as a
    // puzzling transcript.
    EXPECT_NE(text.find("experimental"), std::string::npos) << name;
    return text;
  }
  std::string vless() { return golden("core-config-vlessReality-ipv4.json"); }
};

// The lines of a run that gets as far as starting the engine; with() adds the ending that a test
// expects to a copy of them.
const std::vector<std::string> kStarted{"stage coreEntry", "stage coreConfig", "stage coreCreate",
                                        "stage coreStart"};

std::vector<std::string> with(std::vector<std::string> lines,
                              std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
  return lines;
}

TEST_F(TranscriptTest, AGoodDocumentIsReadyAndStopsCleanlyWhenInputCloses) {
  const auto t = run_core(OVRIM_VELMORA_PATH, {.input = frame(vless())});
  EXPECT_EQ(t.lines, with(kStarted, {"ready", "diag coreEvidenceComplete 0 1"}));
  EXPECT_EQ(t.stderr_text, "");
  EXPECT_EQ(t.exit_code, 0);
}

TEST_F(TranscriptTest, AnyByteAfterReadyStopsLikeClosing) {
  const auto t = run_core(OVRIM_VELMORA_PATH, {.input = frame(vless()), .after_ready = "x"});
  EXPECT_EQ(t.lines, with(kStarted, {"ready", "diag coreEvidenceComplete 0 1"}));
  EXPECT_EQ(t.exit_code, 0);
}

TEST_F(TranscriptTest, FrameLengths) {
  std::string padded = vless();
  // 65536 bytes is the longest payload accepted; the padded document meets it exactly, and one
  // more byte below is refused.
  padded.resize(65536, ' ');  // white space after the document: still one JSON object
  const auto full = run_core(OVRIM_VELMORA_PATH, {.input = frame(padded)});
  EXPECT_EQ(full.lines, with(kStarted, {"ready", "diag coreEvidenceComplete 0 1"}));
  EXPECT_EQ(full.exit_code, 0);

  std::string over = padded + " ";
  // Two of these frames have a complete length out of range, and two end early. The string with
  // zero bytes needs its explicit size, because a plain literal would stop at the first zero.
  const std::pair<const char*, std::string> refused[] = {
      {"length 0", frame("")},
      {"length 65537", frame(over)},
      {"three bytes of the length", std::string("\x10\x00\x00", 3)},
      {"payload shorter than its length", frame(vless()).substr(0, 100)},
  };
  for (const auto& [name, input] : refused) {
    // The input must end right after the write, since a core given too few bytes would otherwise
    // wait for more and never print the "ready" that closes it.
    const auto t = run_core(OVRIM_VELMORA_PATH, {.input = input, .close_after_write = true});
    EXPECT_EQ(t.lines, (std::vector<std::string>{"stage coreEntry", "failure core coreEntry -1"}))
        << name;
    EXPECT_EQ(t.stderr_text, "routingFailed\n") << name;
    EXPECT_EQ(t.exit_code, 1) << name;
  }
}

TEST_F(TranscriptTest, CommandLine) {
  const auto version = run_core(OVRIM_VELMORA_PATH, {.args = {"--version"}});
  EXPECT_EQ(version.lines, std::vector<std::string>{"1.14.0-ovrim.3"});
  EXPECT_EQ(version.stderr_text, "");
  EXPECT_EQ(version.exit_code, 0);
  // Only the exact single argument is accepted: another case, an extra argument, a short form or a
  // path all fail before the first stage line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--VERSION"}, {"--version", "x"}, {"-v"}, {"config.json"}}) {
    const auto t = run_core(OVRIM_VELMORA_PATH, {.args = args});
    EXPECT_TRUE(t.lines.empty()) << args[0];
    EXPECT_EQ(t.stderr_text, "routingFailed\n");
    EXPECT_EQ(t.exit_code, 1);
  }
}

// One row per failure of the fault plan and of the configuration: the last line, standard error
// and the exit code.
TEST_F(TranscriptTest, FailureStages) {
  struct Row {
    std::string name;
    std::string faults;
    std::string document;
    std::vector<std::string> lines;
  };
  const std::string doc = vless();
  // Documents are changed as text: a new key is put in front of "dns", or a path is replaced. The
  // last number of a failure line is the error where there is one, such as 2 (ENOENT) for the
  // missing rule file, and -1 where there is none.
  std::vector<Row> rows{
      {"not an object",
       "",
       "null",
       {"stage coreEntry", "stage coreConfig", "failure core coreConfig -1"}},
      {"a list", "", "[]", {"stage coreEntry", "stage coreConfig", "failure core coreConfig -1"}},
      {"unknown back end",
       "",
       replace_all(doc, R"("dns":)", R"("ovrim_wireguard_backend":"x","dns":)"),
       {"stage coreEntry", "stage coreConfig", "failure core coreConfig -1"}},
      {"unknown key for the engine",
       "",
       replace_all(doc, R"("dns":)", R"("extra":1,"dns":)"),
       {"stage coreEntry", "stage coreConfig", "failure core coreConfig -1"}},
      {"creation fails on a missing rule file",
       "",
       replace_all(doc, folder.path().string() + "/apps.json",
                   folder.path().string() + "/none.json"),
       {"stage coreEntry", "stage coreConfig", "stage coreCreate", "failure core coreCreate 2"}},
      {"legacy device with its uplink missing",
       "",
       golden("core-config-wireGuardGo-ipv4.json"),
       {"stage coreEntry", "stage coreConfig", "failure backend coreConfig -1"}},
      // The document's uplink does not exist here: pinning the socket fails (ENODEV).
      {"engine WireGuard endpoint with its uplink missing", "",
       replace_all(golden("core-config-wireGuardUserspace-ipv4.json"), R"("dns":)",
                   R"("ovrim_wireguard_backend":"wireguard-engine","dns":)"),
       with(kStarted, {"failure core wgBindInterface4 19"})},
      {"adapter creation refused with 1009", "fail:tunAdapterCreate:1009", doc,
       with(kStarted, {"failure core tunAdapterCreate 1009"})},
      {"adapter exists and cannot be opened", "fail:tunAdapterOpen:5", doc,
       with(kStarted, {"failure core tunAdapterOpen 5"})},
  };
  // The IPv6 interface steps run only for a document that gives the tunnel IPv6 addresses.
  const std::string doc6 = golden("core-config-vlessReality-ipv6.json");
  // Each name gives one row. For "tunRoutes" the fault is "fail:tunRoutes:87" and the last line
  // "failure core tunRoutes 87", so the injected number must come back unchanged.
  for (const char* stage :
       {"tunSession", "tunAddress4", "tunDns4", "tunDns6", "tunInterfaceRead4", "tunInterfaceSet4",
        "tunInterfaceRead6", "tunInterfaceSet6", "tunRoutes", "tunDnsFlush"}) {
    // The name's last character picks the document: "tunDns6" gets the IPv6 one, as its fault
    // would never be reached with the other.
    const bool ipv6_step = std::string_view(stage).ends_with("6");
    rows.push_back({stage, std::string("fail:") + stage + ":87", ipv6_step ? doc6 : doc,
                    with(kStarted, {std::string("failure core ") + stage + " 87"})});
  }
  // An injected 0 is reported as -1, so a failure line does not carry the number of a success.
  rows.push_back({"a stage failing without a number", "fail:tunRoutes:0", doc,
                  with(kStarted, {"failure core tunRoutes -1"})});
  for (const auto& row : rows) {
    // These runs use the test core, which takes its fault plan from the environment; an empty plan
    // injects nothing. No row reaches "ready", so the input is still open while the output is
    // read, and the core has to end on its own.
    const auto t = run_core(OVRIM_TEST_CORE_PATH, {.env = {"OVRIM_TEST_CORE_FAULTS=" + row.faults},
                                                   .input = frame(row.document)});
    EXPECT_EQ(t.lines, row.lines) << row.name;
    EXPECT_EQ(t.stderr_text, "routingFailed\n") << row.name;
    EXPECT_EQ(t.exit_code, 1) << row.name;
  }
}

TEST_F(TranscriptTest, InputClosedWhileTheStartHangsFailsAtCoreStart) {
  // The start waits at the network manager until standard input ends.
  const auto t = run_core(OVRIM_TEST_CORE_PATH, {.env = {"OVRIM_TEST_CORE_FAULTS=hang:network"},
                                                 .input = frame(vless()),
                                                 .close_after_write = true});
  // Ending the input before "ready" counts as a failed start, not as a clean stop, so the exit
  // code is 1.
  EXPECT_EQ(t.lines, with(kStarted, {"failure core coreStart -1"}));
  EXPECT_EQ(t.exit_code, 1);
}

}  // namespace
}  // namespace ovrim::routing_core
