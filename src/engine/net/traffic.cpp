/*
 * Keeps a table of open flows with per-flow and total byte counts. The manager registers a flow
 * and hands it out as a shared pointer; TrackedConnection wraps a connection, adds the bytes of
 * each read and write, and removes the flow on close. The mutex guards the table and the ids,
 * while counting takes no lock.
 */
#include "engine/net/traffic.hpp"

namespace ovrim::engine {

std::shared_ptr<TrackedFlow> TrafficManager::open(std::string network, std::string destination,
                                                  std::string outbound, std::string rule) {
  auto flow = std::make_shared<TrackedFlow>();
  flow->network = std::move(network);
  flow->destination = std::move(destination);
  flow->outbound = std::move(outbound);
  flow->rule = std::move(rule);
  flow->start = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // The other fields are filled before the flow enters the table, so connections() never sees a
  // half-built entry.
  flow->id = next_id_++;
  open_[flow->id] = flow;
  return flow;
}

void TrafficManager::close(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

void TrafficManager::add_upload(TrackedFlow& flow, std::uint64_t n) {
  flow.upload += n;
  upload_ += n;
}

void TrafficManager::add_download(TrackedFlow& flow, std::uint64_t n) {
  flow.download += n;
  download_ += n;
}

std::vector<FlowSnapshot> TrafficManager::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<FlowSnapshot> out;
  for (const auto& [id, f] : open_) {
    // The two counters are loaded separately, so traffic during the copy may show in one and not
    // yet in the other.
    out.push_back({f->id, f->network, f->destination, f->outbound, f->rule, f->start,
                   f->upload.load(), f->download.load()});
  }
  return out;
}

TrackedConnection::TrackedConnection(ConnectionPtr inner, std::shared_ptr<TrafficManager> manager,
                                     std::shared_ptr<TrackedFlow> flow)
    : WrappingConnection(std::move(inner)), manager_(std::move(manager)), flow_(std::move(flow)) {}

TrackedConnection::~TrackedConnection() { close(); }

asio::awaitable<IoResult> TrackedConnection::read_some(asio::mutable_buffer buffer) {
  auto r = co_await inner_->read_some(buffer);
  if (r.bytes > 0) manager_->add_download(*flow_, r.bytes);
  co_return r;
}

asio::awaitable<IoResult> TrackedConnection::write_all(asio::const_buffer buffer) {
  auto r = co_await inner_->write_all(buffer);
  // The byte count is tested rather than the error, so a write that failed partway still counts
  // what it sent.
  if (r.bytes > 0) manager_->add_upload(*flow_, r.bytes);
  co_return r;
}

void TrackedConnection::close() {
  inner_->close();
  // An explicit close is followed by another from the destructor; the flag makes the flow's
  // removal happen once.
  if (!closed_) {
    closed_ = true;
    manager_->close(flow_->id);
  }
}

}  // namespace ovrim::engine
