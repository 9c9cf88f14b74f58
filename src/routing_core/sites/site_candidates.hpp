#pragma once
// The rule set "site-candidates": the public address blocks in which the listed sites answer.
//
// A worker resolves every name of the site rule file through the tunnel's own DNS server and
// publishes the /24 (IPv4) and /120 (IPv6) blocks of the answers as an immutable snapshot; a flow
// matches when its destination address lies in the current snapshot. Each accepted change of the
// file raises the epoch, which withdraws every snapshot at once and wakes the worker for a new
// generation. The engine's own file-watching set over the same file is embedded for its watching
// and update notifications; its rules are never matched.
//
// The set also finds the site peer: the first public IPv4 address of a listed host, looked up
// through the same server, shared by concurrent callers for one host and limited to a few
// lookups at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/context.hpp"
#include "engine/core/local_rule_set.hpp"
#include "engine/core/rule_set.hpp"
#include "routing_core/sites/site_timers.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kSiteCandidatesTag = "site-candidates";

inline constexpr std::size_t kSiteLookupWorkers = 4;
inline constexpr std::chrono::milliseconds kSiteNameLookupLimit{2000};
// A sweep may take this long per started group of four names, within the two bounds.
inline constexpr std::chrono::milliseconds kSiteSweepPerGroup{500};
inline constexpr std::chrono::milliseconds kSiteSweepMin{5000};
inline constexpr std::chrono::milliseconds kSiteSweepMax{30000};
inline constexpr std::chrono::hours kSiteCandidateLifetime{1};
inline constexpr std::chrono::minutes kSiteRefreshPeriod{5};
inline constexpr std::chrono::seconds kSiteFirstRetryDelay{1};
inline constexpr std::chrono::minutes kSiteMaxRetryDelay{1};
inline constexpr std::chrono::milliseconds kSitePublishInterval{250};
inline constexpr std::size_t kMaxSitePrefixesPerName = 32;
inline constexpr std::size_t kSitePeerSlots = 4;
inline constexpr std::chrono::milliseconds kSitePeerLookupLimit{2000};

// How long one sweep over `names` names may take.
std::chrono::milliseconds site_sweep_timeout(std::size_t names);

struct SiteSnapshot {
  std::shared_ptr<const engine::IpSet> set;
  std::uint64_t epoch = 0;
  MonotonicTime expires{};
};

// What the worker has done so far, for diagnostics and tests.
struct SiteWorkerProgress {
  std::uint64_t rounds = 0;        // rounds begun (each reads the site file once)
  std::uint64_t sweeps = 0;        // sweeps started
  std::uint64_t reports = 0;       // name reports taken in
  std::uint64_t publications = 0;  // snapshots stored
  // The moment the worker waits for before its next round; nullopt while it is busy.
  std::optional<MonotonicTime> idle_until;
  bool done = false;
};

class SiteCandidates final : public engine::RuleSet,
                             public std::enable_shared_from_this<SiteCandidates> {
 public:
  // Fails when the embedded set cannot be built (a missing or unreadable file). The context's
  // `SiteTimers`, when there is one, time the worker; otherwise it follows real time.
  static engine::Outcome<std::shared_ptr<SiteCandidates>> create(
      engine::Context& ctx, const engine::RuleSetOptions& options);
  ~SiteCandidates() override;

  const std::string& tag() const override { return embedded_->tag(); }
  bool match(engine::FlowMetadata& flow) override;
  engine::RuleSetMetadata metadata() const override;
  std::shared_ptr<const engine::IpSet> ip_set() const override;
  engine::Status start() override;
  engine::Status close() override;
  void increase_ref() override { embedded_->increase_ref(); }
  void decrease_ref() override { embedded_->decrease_ref(); }
  void cleanup() override { embedded_->cleanup(); }
  CallbackId register_update_callback(UpdateCallback callback) override;
  void remove_update_callback(CallbackId id) override;

  // The snapshot when it is valid: of the current epoch and not expired.
  std::shared_ptr<const SiteSnapshot> valid_snapshot() const;
  std::uint64_t epoch() const { return epoch_.load(); }

  // The site peer of `host`: the first public IPv4 address its A answer gives. Joins the lookup
  // for the host that is in flight, else starts one when one of the slots is free; the caller
  // waits until `caller_deadline` at most.
  asio::awaitable<engine::Outcome<engine::IpAddress>> site_ipv4_peer(std::string host,
                                                                     MonotonicTime caller_deadline);

  SiteWorkerProgress progress() const;
  SiteTimers& timers() { return *timers_; }

 private:
  struct CacheEntry {
    std::vector<engine::IpPrefix> prefixes;
    MonotonicTime expires{};
  };
  using Cache = std::map<std::string, CacheEntry>;
  struct Sweep;
  struct Report;
  struct PeerLookup;

  SiteCandidates(engine::Context& ctx, std::shared_ptr<engine::LocalRuleSet> embedded,
                 std::string path, std::shared_ptr<SiteTimers> timers);
  void on_file_changed();
  void publish(const Cache& cache, std::uint64_t epoch);
  void note_progress(const std::function<void(SiteWorkerProgress&)>& change);

  // The worker.
  static asio::awaitable<void> run(std::shared_ptr<SiteCandidates> self);
  asio::awaitable<void> run_rounds();
  asio::awaitable<std::vector<std::string>> sweep(Cache& cache, std::vector<std::string> names,
                                                  std::uint64_t generation,
                                                  std::chrono::milliseconds& delay,
                                                  std::chrono::milliseconds retry_delay);
  static asio::awaitable<void> sweep_worker(std::shared_ptr<SiteCandidates> self,
                                            std::shared_ptr<Sweep> sweep);
  asio::awaitable<Report> look_up_name(std::string name, MonotonicTime deadline);
  void take_report(Cache& cache, Sweep& sweep, Report report);
  void store_report(Cache& cache, Sweep& sweep, Report report);

  static asio::awaitable<void> run_peer_lookup(std::shared_ptr<SiteCandidates> self,
                                               std::string host,
                                               std::shared_ptr<PeerLookup> lookup);

  engine::Context& ctx_;
  std::shared_ptr<engine::LocalRuleSet> embedded_;
  std::string path_;
  std::shared_ptr<SiteTimers> timers_;
  std::shared_ptr<SiteAlarm> wake_alarm_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<std::shared_ptr<const SiteSnapshot>> current_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  std::promise<void> done_;
  std::future<void> done_future_;

  mutable std::mutex progress_mutex_;
  SiteWorkerProgress progress_;

  std::mutex peers_mutex_;
  std::map<std::string, std::shared_ptr<PeerLookup>> peers_;
  std::size_t peer_slots_used_ = 0;
};

}  // namespace ovrim::routing_core
