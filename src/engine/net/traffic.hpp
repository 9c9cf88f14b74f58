#pragma once
// Traffic accounting: byte totals of every connection the engine opened since it started, and the
// list of the connections open now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/net/connection.hpp"

namespace ovrim::engine {

struct TrackedFlow {
  std::uint64_t id = 0;
  std::string network;      // "tcp" or "udp"
  std::string destination;  // "address:port" or "name:port"
  std::string outbound;     // the outbound's tag
  std::string rule;         // the deciding rule, or "final"
  std::chrono::system_clock::time_point start;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

struct FlowSnapshot {
  std::uint64_t id;
  std::string network, destination, outbound, rule;
  std::chrono::system_clock::time_point start;
  std::uint64_t upload, download;
};

class TrafficManager {
 public:
  std::shared_ptr<TrackedFlow> open(std::string network, std::string destination,
                                    std::string outbound, std::string rule);
  void close(std::uint64_t id);
  void add_upload(TrackedFlow& flow, std::uint64_t n);
  void add_download(TrackedFlow& flow, std::uint64_t n);

  std::uint64_t upload_total() const { return upload_.load(); }
  std::uint64_t download_total() const { return download_.load(); }
  std::vector<FlowSnapshot> connections() const;

 private:
  std::atomic<std::uint64_t> upload_{0};
  std::atomic<std::uint64_t> download_{0};
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<TrackedFlow>> open_;
};

// Counts what passes through a connection: bytes written go out (upload), bytes read come in
// (download). It wraps the connection as its upstream and leaves half-closing to it.
class TrackedConnection final : public WrappingConnection {
 public:
  TrackedConnection(ConnectionPtr inner, std::shared_ptr<TrafficManager> manager,
                    std::shared_ptr<TrackedFlow> flow);
  ~TrackedConnection() override;
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override;

 private:
  std::shared_ptr<TrafficManager> manager_;
  std::shared_ptr<TrackedFlow> flow_;
  bool closed_ = false;
};

}  // namespace ovrim::engine
