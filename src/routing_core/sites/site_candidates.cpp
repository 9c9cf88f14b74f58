/*
 * Matches destinations against addresses gathered for the sites of a rule file. The embedded rule
 * set reports file changes; each one raises the epoch, drops the current snapshot and wakes the
 * worker that start() launches. publish() turns cached results into a new snapshot, which match()
 * and ip_set() use only while its epoch is current and its time has not run out. close() stops the
 * worker and clears the snapshot.
 */
#include "routing_core/sites/site_candidates.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace ovrim::routing_core {

using engine::Error;
using engine::Outcome;
using engine::Status;

// A close from outside the runtime waits this long at most for the worker to end.
constexpr std::chrono::seconds kSiteWorkerStopWait{10};

// Names are counted in groups of one per worker, rounded up: with 4 workers, 9 names would make (9
// + 3) / 4 = 3 groups. No names make 0 groups and still get the minimum.
std::chrono::milliseconds site_sweep_timeout(std::size_t names) {
  const auto groups =
      static_cast<std::int64_t>((names + kSiteLookupWorkers - 1) / kSiteLookupWorkers);
  return std::clamp(kSiteSweepPerGroup * groups, kSiteSweepMin, kSiteSweepMax);
}

Outcome<std::shared_ptr<SiteCandidates>> SiteCandidates::create(
    engine::Context& ctx, const engine::RuleSetOptions& options) {
  auto embedded = engine::LocalRuleSet::create(ctx, options);
  if (!embedded) return std::move(embedded).error();
  // Timers already registered in the context take precedence over new ones on its clock.
  auto timers = ctx.find<SiteTimers>();
  if (!timers) timers = std::make_shared<SiteTimers>(ctx.io(), ctx.clock());
  std::shared_ptr<SiteCandidates> set(
      new SiteCandidates(ctx, std::move(*embedded), options.path, std::move(timers)));
  // The callback holds the set weakly: the embedded set belongs to it.
  std::weak_ptr<SiteCandidates> weak = set;
  set->embedded_->register_update_callback([weak] {
    if (auto self = weak.lock()) self->on_file_changed();
  });
  return set;
}

SiteCandidates::SiteCandidates(engine::Context& ctx, std::shared_ptr<engine::LocalRuleSet> embedded,
                               std::string path, std::shared_ptr<SiteTimers> timers)
    : ctx_(ctx),
      embedded_(std::move(embedded)),
      path_(std::move(path)),
      timers_(std::move(timers)),
      wake_alarm_(timers_->alarm()),
      done_future_(done_.get_future()) {}

SiteCandidates::~SiteCandidates() { (void)close(); }

void SiteCandidates::on_file_changed() {
  // The epoch rises before the snapshot is dropped, so one built for the old file but stored later
  // is still rejected by valid_snapshot().
  epoch_.fetch_add(1);
  current_.store(nullptr);
  // While a wake is pending, further changes do not poke the alarm again.
  if (!wake_pending_.exchange(true)) wake_alarm_->poke();
}

std::shared_ptr<const SiteSnapshot> SiteCandidates::valid_snapshot() const {
  auto snapshot = current_.load();
  if (!snapshot || snapshot->epoch != epoch_.load() || !(timers_->now() < snapshot->expires)) {
    return nullptr;
  }
  return snapshot;
}

bool SiteCandidates::match(engine::FlowMetadata& flow) {
  const auto snapshot = valid_snapshot();
  return snapshot && flow.destination.ip && snapshot->set->contains(*flow.destination.ip);
}

engine::RuleSetMetadata SiteCandidates::metadata() const {
  engine::RuleSetMetadata m;
  m.contains_ip_cidr_rule = true;
  return m;
}

std::shared_ptr<const engine::IpSet> SiteCandidates::ip_set() const {
  const auto snapshot = valid_snapshot();
  return snapshot ? snapshot->set : nullptr;
}

// The snapshot expires with its earliest live entry: entries with 40 and 90 seconds left give it
// 40 at most. The epoch comes from the caller, so a change made during the work leaves the result
// outdated.
void SiteCandidates::publish(const Cache& cache, std::uint64_t epoch) {
  const auto now = timers_->now();
  auto expires = now + kSiteCandidateLifetime;
  auto set = std::make_shared<engine::IpSet>();
  for (const auto& [name, entry] : cache) {
    if (!(now < entry.expires)) continue;
    expires = std::min(expires, entry.expires);
    for (const auto& p : entry.prefixes) set->add(p);
  }
  set->build();
  current_.store(
      std::make_shared<const SiteSnapshot>(SiteSnapshot{std::move(set), epoch, expires}));
  note_progress([](SiteWorkerProgress& p) { ++p.publications; });
}

Status SiteCandidates::start() {
  // If this fails, started_ stays false and a later start can try again.
  if (auto st = embedded_->start(); !st) return st;
  if (closed_ || started_.exchange(true)) return {};
  // The worker holds a shared reference, so the set cannot be destroyed while it runs.
  asio::co_spawn(ctx_.io(), run(shared_from_this()), asio::detached);
  return {};
}

Status SiteCandidates::close() {
  if (closed_.exchange(true)) return {};
  if (started_) {
    // Set before the poke, so that a woken worker finds it.
    stopping_ = true;
    timers_->poke_all();
    // On the runtime's own thread the worker cannot run while this waits; it ends on its own
    // at its next step, holding the set until then.
    if (!ctx_.runtime().in_runtime_thread()) (void)done_future_.wait_for(kSiteWorkerStopWait);
  }
  current_.store(nullptr);
  return embedded_->close();
}

engine::RuleSet::CallbackId SiteCandidates::register_update_callback(UpdateCallback callback) {
  // Listeners hear of file changes, not of published snapshots.
  return embedded_->register_update_callback(std::move(callback));
}

void SiteCandidates::remove_update_callback(CallbackId id) {
  embedded_->remove_update_callback(id);
}

SiteWorkerProgress SiteCandidates::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void SiteCandidates::note_progress(const std::function<void(SiteWorkerProgress&)>& change) {
  std::lock_guard lock(progress_mutex_);
  // Runs under the lock, so the change must not call progress().
  change(progress_);
}

}  // namespace ovrim::routing_core
