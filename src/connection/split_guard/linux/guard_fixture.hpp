/*
 * Runs a split guard inside a gtest fixture so tests can drive it over a real loopback socket.
 * SetUp adds the protection sublayer and starts two threads on the runtime, then a test calls
 * open() to start the guard with two dynamic store sessions. The guard reads the manual clock,
 * while its request budget and lapse tick run on real timers. Tests talk to it through blocking
 * clients and judge the outcome by the answer byte and by the filters the store has committed.
 */
#pragma once
// A split guard serving on loopback over a real filter store, a runtime and a blocking pool, with
// a hand-moved clock, and a client that speaks the request and reads the answer.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "connection/protection/protection.hpp"
#include "connection/protection/protection_filters.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection::testing {

using asio::ip::tcp;
using platform::linux_impl::FilterStore;

inline constexpr std::uint64_t kUplinkLuid = 0x0006000000000007;
inline constexpr std::uint32_t kSource = 0xC0000205;  // 192.0.2.5
// Only a number in requests and filters: no traffic goes to it.
inline constexpr std::uint32_t kPeer = 0x5DB8D822;  // 93.184.216.34

// A session of the store whose deletions by identifier can be made to fail.
class FlakyEngine final : public platform::FilteringEngine {
 public:
  FlakyEngine(std::unique_ptr<platform::FilteringEngine> inner,
              std::shared_ptr<std::atomic<bool>> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  platform::Win32Error begin_transaction() override { return inner_->begin_transaction(); }
  platform::Win32Error commit_transaction() override { return inner_->commit_transaction(); }
  platform::Win32Error abort_transaction() override { return inner_->abort_transaction(); }
  platform::Win32Error add_sublayer(const platform::SublayerDescription& s) override {
    return inner_->add_sublayer(s);
  }
  platform::Win32Error delete_sublayer(const common::Uuid& key) override {
    return inner_->delete_sublayer(key);
  }
  platform::SysResult<std::uint64_t> add_filter(const platform::FilterDescription& f) override {
    return inner_->add_filter(f);
  }
  platform::Win32Error delete_filter(const common::Uuid& key) override {
    return inner_->delete_filter(key);
  }
  // The flag is read on every call, so a test can switch failures on and off while the guard owns
  // this engine. The inner session is not touched on failure, so the filter stays in the store.
  platform::Win32Error delete_filter_by_id(std::uint64_t id) override {
    if (fail_->load()) return platform::kErrorAccessDenied;
    return inner_->delete_filter_by_id(id);
  }
  platform::SysResult<bool> has_filter(const common::Uuid& key) override {
    return inner_->has_filter(key);
  }

 private:
  std::unique_ptr<platform::FilteringEngine> inner_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

// What a client saw after sending its request.
enum class Answer { kGranted, kOtherByte, kClosed, kNothingYet };

// A blocking client with its own io_context, which runs only inside answer(). Destroying the
// client closes its socket, and that ends any lease it holds.
class GuardClient {
 public:
  explicit GuardClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(std::span<const std::uint8_t> bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Waits up to `wait` for one byte or the end of the stream.
  Answer answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::uint8_t byte = 0;
    std::optional<Answer> seen;
    socket_.async_read_some(asio::buffer(&byte, 1), [&](std::error_code ec, std::size_t) {
      // End of stream, a reset and any other read error all count as kClosed.
      seen = ec ? Answer::kClosed : byte == kGuardGranted ? Answer::kGranted : Answer::kOtherByte;
    });
    // A context that has run out of work stays stopped, so without restart() a second answer() on
    // the same client would return without reading.
    io_.restart();
    io_.run_for(wait);
    if (seen) return *seen;
    // The handler writes to `byte` and `seen` on this stack frame. Cancelling and then running the
    // context to its end makes it finish before the frame goes away.
    socket_.cancel();
    io_.restart();
    io_.run();
    return Answer::kNothingYet;
  }
  void close() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Builds the 41-byte request: 32 key bytes, the protocol, then local port, peer address and peer
// port with the high byte first.
inline std::array<std::uint8_t, kGuardRequestSize> guard_request(const GuardKey& key,
                                                                 std::uint8_t protocol,
                                                                 std::uint16_t local_port,
                                                                 std::uint32_t peer = kPeer,
                                                                 std::uint16_t peer_port = 443) {
  std::array<std::uint8_t, kGuardRequestSize> b{};
  std::copy(key.begin(), key.end(), b.begin());
  b[32] = protocol;
  // Port 50000 is 0xC350, so b[33] becomes 0xC3 and b[34] becomes 0x50.
  b[33] = static_cast<std::uint8_t>(local_port >> 8);
  b[34] = static_cast<std::uint8_t>(local_port);
  // The shifts are 24, 16, 8 and 0, so kPeer is written as 0x5D, 0xB8, 0xD8, 0x22.
  for (int i = 0; i < 4; ++i) b[35 + i] = static_cast<std::uint8_t>(peer >> (24 - 8 * i));
  b[39] = static_cast<std::uint8_t>(peer_port >> 8);
  b[40] = static_cast<std::uint8_t>(peer_port);
  return b;
}

class GuardFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto persistent = store_->open_session(platform::SessionKind::kPersistent);
    ASSERT_EQ(persistent->add_sublayer(protection_sublayer()), 0u);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The guard goes first, because its shutdown closes its sessions and hands work to the strand.
    // The pool is joined last, since tasks on the runtime threads may post to it until those
    // threads have ended.
    guard_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  void open(std::uint32_t source = kSource, std::chrono::milliseconds budget = kGuardRequestBudget,
            std::uint64_t uplink_luid = kUplinkLuid) {
    GuardRuntime rt{io_.get_executor(), blocking_.get_executor(), &clock_, budget, kGuardLapseTick};
    // Only the grant session gets the failing wrapper, so the endpoint session behaves normally
    // even while fail_delete_ is set.
    std::unique_ptr<platform::FilteringEngine> grants = std::make_unique<FlakyEngine>(
        store_->open_session(platform::SessionKind::kDynamic), fail_delete_);
    auto opened = open_split_guard(rt, store_->open_session(platform::SessionKind::kDynamic),
                                   std::move(grants), source, uplink_luid);
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(opened.ok());
    guard_ = std::move(*opened);
  }

  std::unique_ptr<GuardClient> connect() { return std::make_unique<GuardClient>(guard_->port); }

  // A client that asked for `local_port` and saw the answer.
  std::pair<std::unique_ptr<GuardClient>, Answer> ask(std::uint16_t local_port,
                                                      std::uint8_t protocol = 17,
                                                      std::uint32_t peer = kPeer) {
    auto client = connect();
    client->send(guard_request(guard_->key, protocol, local_port, peer));
    Answer seen = client->answer();
    return {std::move(client), seen};
  }

  std::vector<platform::linux_impl::StoredFilter> filters() { return store_->committed()->filters; }

  // Waits (bounded) until the store holds `count` filters.
  bool wait_for_filters(std::size_t count) {
    // Real time bounds the wait, as revocation runs on other threads and clock_ moves only when a
    // test advances it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (filters().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return filters().size() == count;
  }

  platform::testing::TempFolder root_;
  std::shared_ptr<FilterStore> store_ = FilterStore::create(root_.path() / "filters");
  common::ManualClock clock_;
  asio::io_context io_;
  // Keeps io_.run() from returning in the threads before the guard has given the context any work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> fail_delete_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SplitGuard> guard_;
};

}  // namespace ovrim::connection::testing
