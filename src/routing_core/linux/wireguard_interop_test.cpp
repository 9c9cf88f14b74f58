// Velmora with the engine's own WireGuard endpoint against wireguard-go: the golden
// "wireGuardUserspace" document with the engine back-end token, pointed at a peer in its own
// network namespace, must reach "ready" and report the handshake from real packets in its "diag"
// lines, with the handshake label taken from the persisted clock.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/wireguard/linux/test_topology.hpp"
#include "platform/testing/temp_folder.hpp"
#include "routing_core/test_documents.hpp"

namespace ovrim::routing_core {
namespace {

namespace wg = engine::wireguard;

struct Outcome {
  std::vector<std::string> lines;
  int exit_code = -1;
};

// Runs velmora inside the namespace `ns` with `input` on its standard input, which is closed once
// a line equal to `until` was written (or after `patience`), then reads to the end.
Outcome run_in_namespace(const std::string& ns, const std::vector<std::string>& env,
                         const std::string& input, const std::string& until,
                         std::chrono::seconds patience = std::chrono::seconds(30)) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env_text = env;
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = OVRIM_VELMORA_PATH;
  char* argv[] = {program.data(), nullptr};
  const std::string ns_path = "/var/run/netns/" + ns;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(ns_path.c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(120);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], input.data(), input.size());
  int input_fd = in[1];

  Outcome o;
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(60);
  const auto stop_waiting = start + patience;
  for (bool open = true; open && std::chrono::steady_clock::now() < give_up;) {
    if (input_fd >= 0 && std::chrono::steady_clock::now() >= stop_waiting) {
      ::close(input_fd);
      input_fd = -1;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      o.lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (o.lines.back() == until && input_fd >= 0) {
        ::close(input_fd);
        input_fd = -1;
      }
    }
  }
  if (input_fd >= 0) ::close(input_fd);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The golden "wireGuardUserspace" document with the engine back-end token, pointed at the peer.
std::string engine_document(const platform::testing::TempFolder& folder,
                            const wg::PrivateKey& client_key, const wg::PrivateKey& peer_key) {
  std::string document =
      test::golden_document(folder.path(), "core-config-wireGuardUserspace-ipv4.json");
  const std::pair<std::string, std::string> edits[] = {
      {"ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=",
       std::string(common::base64_encode_secret(client_key.view()))},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
       common::base64_encode(wg::public_key_of(peer_key))},
      {"45.83.220.17", wg::test::kPeerUplink},
      {"10.66.0.7/32", "10.99.0.2/32"},
      {"Ethernet 2", "vc"},
      {R"("dns":)", R"("ovrim_wireguard_backend":"wireguard-engine","dns":)"},
  };
  for (const auto& [from, to] : edits) {
    EXPECT_NE(document.find(from), std::string::npos) << from;
    document = test::replace_all(document, from, to);
  }
  return document;
}

TEST(VelmoraWireGuardInterop, EngineEndpointIsReadyAndReportsTheHandshakeFromRealPackets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(wg::test::run({"wireguard-go", "--version"}).status, 0)
      << "wireguard-go is not installed";
  wg::test::Topology topo;
  ASSERT_TRUE(topo.build());
  const auto client_key = wg::generate_private_key();
  const auto peer_key = wg::generate_private_key();
  ASSERT_TRUE(topo.start_peer(peer_key, wg::public_key_of(client_key), std::nullopt));

  platform::testing::TempFolder folder;
  const std::string document = engine_document(folder, client_key, peer_key);
  const auto clock_file = folder.path() / "handshake-clock";
  const auto t =
      run_in_namespace(topo.client_ns(), {"OVRIM_HANDSHAKE_CLOCK=" + clock_file.string()},
                       test::frame(document), "diag wgHandshakeComplete 0 1");

  ASSERT_TRUE(has(t.lines, "ready")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has(t.lines, "diag wgBind 0 1")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has(t.lines, "diag wgHandshakeSend 0 1")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has(t.lines, "diag wgHandshakeResponse 0 1")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has(t.lines, "diag wgHandshakeComplete 0 1")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has_prefix(t.lines, "diag wgSend 0 ")) << ::testing::PrintToString(t.lines);
  EXPECT_TRUE(has_prefix(t.lines, "diag wgReceive 0 ")) << ::testing::PrintToString(t.lines);
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_NE(topo.wg_show("latest-handshakes"), "0");
  // The initiation's label came from the persisted clock, which saved what it issued.
  std::ifstream saved(clock_file);
  std::string value;
  saved >> value;
  EXPECT_FALSE(value.empty());
}

std::int64_t saved_clock(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::int64_t value = 0;
  in >> value;
  return value;
}

// The peer has seen handshake labels an hour ahead of the system clock (as after the clock was
// set back by an hour). Restarts still handshake: first from the saved clock file, then, with the
// file set back, from the seed; without the persisted clock the peer refuses the initiations.
TEST(VelmoraWireGuardInterop, RestartsAfterTheClockWasSetBackAreStillAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(wg::test::run({"wireguard-go", "--version"}).status, 0)
      << "wireguard-go is not installed";
  wg::test::Topology topo;
  ASSERT_TRUE(topo.build());
  const auto client_key = wg::generate_private_key();
  const auto peer_key = wg::generate_private_key();
  ASSERT_TRUE(topo.start_peer(peer_key, wg::public_key_of(client_key), std::nullopt));
  platform::testing::TempFolder folder;
  const auto input = test::frame(engine_document(folder, client_key, peer_key));
  const auto clock_file = folder.path() / "handshake-clock";
  const std::string clock = "OVRIM_HANDSHAKE_CLOCK=" + clock_file.string();
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string complete = "diag wgHandshakeComplete 0 1";

  // An hour ahead, from the seed.
  auto t = run_in_namespace(topo.client_ns(),
                            {clock, "OVRIM_HANDSHAKE_SEED=" + std::to_string(now_s + 3600)}, input,
                            complete);
  ASSERT_TRUE(has(t.lines, complete)) << ::testing::PrintToString(t.lines);
  const std::int64_t first = saved_clock(clock_file);
  EXPECT_GE(first, (now_s + 3600) * 1000000000LL);

  // No seed now: the saved time is the floor.
  t = run_in_namespace(topo.client_ns(), {clock}, input, complete);
  EXPECT_TRUE(has(t.lines, complete)) << ::testing::PrintToString(t.lines);
  const std::int64_t second = saved_clock(clock_file);
  EXPECT_GT(second, first);

  // The clock file set back (to September 2020): the seed, later again, is the floor.
  { std::ofstream(clock_file, std::ios::trunc) << "1600000000000000000"; }
  t = run_in_namespace(topo.client_ns(),
                       {clock, "OVRIM_HANDSHAKE_SEED=" + std::to_string(now_s + 7200)}, input,
                       complete);
  EXPECT_TRUE(has(t.lines, complete)) << ::testing::PrintToString(t.lines);
  EXPECT_GE(saved_clock(clock_file), (now_s + 7200) * 1000000000LL);

  // Control: labels from the system clock are behind what the peer saw and are refused.
  t = run_in_namespace(topo.client_ns(), {}, input, complete, std::chrono::seconds(12));
  EXPECT_TRUE(has(t.lines, "diag wgHandshakeSend 0 1")) << ::testing::PrintToString(t.lines);
  EXPECT_FALSE(has(t.lines, complete)) << ::testing::PrintToString(t.lines);
}

}  // namespace
}  // namespace ovrim::routing_core
