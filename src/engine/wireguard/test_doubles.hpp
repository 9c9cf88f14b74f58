/*
 * Lets a test drive time and traffic by hand, with no sockets and no real TUN. What the device
 * sends or writes is copied into a queue, and the test empties that queue with take. MemoryTun
 * also carries traffic the other way: inject queues a packet and wakes a waiting read. The queues
 * are guarded by mutexes, so a test may use them while device threads run.
 */
#pragma once
// In-memory stand-ins for the device's seams, shared by this room's tests.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard::test {

// A manual clock that starts well away from the epoch of its monotonic reading.
class FakeClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override { return inner_.monotonic_now(); }
  SystemTime system_now() const override { return inner_.system_now(); }
  void advance(std::chrono::nanoseconds d) { inner_.advance(d); }

 private:
  // Only the monotonic reading gets the 1000-hour head start; the system reading begins at
  // SystemTime{}.
  common::ManualClock inner_{MonotonicTime{} + std::chrono::hours(1000), SystemTime{}};
};

// Owns its bytes, since the spans passed to send are only views of the sender's memory.
struct SentDatagram {
  std::vector<std::uint8_t> bytes;
  Endpoint to;
};

// Keeps what the device sends; receives nothing by itself.
class MemoryBind final : public Bind {
 public:
  Outcome<std::uint16_t> open(std::uint16_t port) override {
    open_ = true;
    // Port 0 asks for any free port; the answer is a fixed 40000, so tests know it in advance.
    return port == 0 ? std::uint16_t{40000} : port;
  }
  Outcome<std::size_t> receive(std::span<Datagram>, std::chrono::milliseconds) override {
    // Returns at once with nothing received and does not wait out the timeout.
    return std::size_t{0};
  }
  Status send(std::span<const std::span<const std::uint8_t>> messages,
              const Endpoint& to) override {
    std::lock_guard lock(mu_);
    // Each message becomes its own entry, in the order given, all with the same destination.
    for (auto m : messages) sent_.push_back({{m.begin(), m.end()}, to});
    return {};
  }
  std::size_t batch_size() const override { return 1; }
  void close() override { open_ = false; }

  std::deque<SentDatagram> take() {
    std::lock_guard lock(mu_);
    // Swaps in an empty queue under the lock, so a datagram is returned by one take and not again
    // by the next.
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::deque<SentDatagram> sent_;
  bool open_ = false;
};

// Collects written packets as copies, oldest first, until the test takes them.
class MemoryPackets final : public PacketInterface {
 public:
  Status write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(written_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> written_;
};

// A TUN-like device in memory: the test injects packets for the device to read, and takes what
// the device wrote.
class MemoryTun final : public TunInterface {
 public:
  void inject(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      inbound_.push_back(std::move(packet));
    }
    // Notifying after the lock is released lets the woken reader take the mutex straight away.
    cv_.notify_all();
  }
  Outcome<std::size_t> read(std::span<PacketBuffer> batch,
                            std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    // The result is not needed: after a timeout the queue is empty, the loop below does not run
    // and read returns 0.
    cv_.wait_for(lock, wait, [&] { return !inbound_.empty(); });
    std::size_t n = 0;
    // Packets beyond the batch size stay queued for the next read, in order.
    while (n < batch.size() && !inbound_.empty()) {
      auto& p = inbound_.front();
      std::memcpy(batch[n].buffer.data(), p.data(), p.size());
      batch[n].size = p.size();
      inbound_.pop_front();
      ++n;
    }
    return n;
  }
  Status write(std::span<const std::uint8_t> packet) override { return written.write(packet); }
  std::size_t mtu() const override { return 1420; }

  // Public so that a test can call written.take(). It has its own mutex, apart from the one that
  // guards injected packets.
  MemoryPackets written;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> inbound_;
};

}  // namespace ovrim::engine::wireguard::test
