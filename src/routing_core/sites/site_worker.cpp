// The candidate worker: rounds of reading the site file, resolving its names and publishing.

#include <algorithm>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/dns/message.hpp"
#include "routing_core/sites/site_addresses.hpp"
#include "routing_core/sites/site_candidates.hpp"
#include "routing_core/sites/site_dns.hpp"
#include "routing_core/sites/site_seeds.hpp"

namespace ovrim::routing_core {

using engine::IpAddress;
using std::chrono::milliseconds;

// The collector of a sweep waits for reports; this only bounds one wait, it then looks again.
constexpr std::chrono::minutes kSiteCollectorWait{1};

// A report can be failed and still carry addresses, when one record type answered and the other
// did not.
struct SiteCandidates::Report {
  std::string name;
  std::vector<IpAddress> addresses;
  bool failed = true;
};

// One sweep's shared state; used only on the runtime's thread.
struct SiteCandidates::Sweep {
  std::deque<std::string> queue;
  std::vector<Report> arrived;
  std::shared_ptr<SiteAlarm> collector;
  MonotonicTime deadline{};
  std::uint64_t generation = 0;
  MonotonicTime last_publication{};
  bool changed = false;
  std::vector<std::string> failures;
  // Points at the round's local delay in run_rounds; it is written only while sweep is being
  // awaited, never by the workers, which may hold this state longer.
  milliseconds* delay = nullptr;
  milliseconds retry_delay{0};
};

asio::awaitable<void> SiteCandidates::run(std::shared_ptr<SiteCandidates> self) {
  co_await self->run_rounds();
  // Progress says done before the promise is fulfilled, so whoever waits on done_ already sees it.
  self->note_progress([](SiteWorkerProgress& p) {
    p.idle_until.reset();
    p.done = true;
  });
  self->done_.set_value();
}

asio::awaitable<void> SiteCandidates::run_rounds() {
  Cache cache;
  milliseconds retry_delay = kSiteFirstRetryDelay;
  std::optional<std::uint64_t> last_generation;
  std::vector<std::string> retry_names;
  while (!stopping_) {
    milliseconds delay = kSiteRefreshPeriod;
    // Read before the file, so that if the epoch moves later in the round, the sweep finds a
    // mismatch and drops its answers.
    const std::uint64_t generation = epoch_.load();
    note_progress([](SiteWorkerProgress& p) { ++p.rounds; });
    if (last_generation != generation) {
      last_generation = generation;
      retry_delay = kSiteFirstRetryDelay;
      retry_names.clear();
    }
    auto names = site_seeds(path_);
    if (!names) {
      // Without a usable name list all candidates are withdrawn, but the cache stays, so unexpired
      // entries return once the file is valid again. The delay stays at the full refresh period.
      current_.store(nullptr);
      retry_names.clear();
    } else {
      const auto now = timers_->now();
      // An entry goes once its expiry is reached, equality included, or once its name is unlisted.
      // The binary search relies on site_seeds returning sorted names.
      std::erase_if(cache, [&](const auto& item) {
        return !(now < item.second.expires) ||
               !std::binary_search(names->begin(), names->end(), item.first);
      });
      // Publishing before the sweep brings back cached names at once instead of after the lookups.
      publish(cache, generation);
      // Retry names still listed first, then every listed name without candidates.
      std::vector<std::string> chosen;
      if (retry_names.empty()) {
        chosen = *names;
      } else {
        for (const auto& n : retry_names) {
          if (std::binary_search(names->begin(), names->end(), n) &&
              std::find(chosen.begin(), chosen.end(), n) == chosen.end()) {
            chosen.push_back(n);
          }
        }
        for (const auto& n : *names) {
          if (!cache.contains(n) && std::find(chosen.begin(), chosen.end(), n) == chosen.end()) {
            chosen.push_back(n);
          }
        }
      }
      if (chosen.empty()) {
        retry_names.clear();
      } else {
        // The sweep shortens delay through the reference when a name fails, and the names it
        // returns are asked first in the next round.
        retry_names = co_await sweep(cache, std::move(chosen), generation, delay, retry_delay);
      }
    }
    // A shortened delay means something failed, so the next failure waits twice as long: 1 s, 2 s,
    // 4 s and so on to 32 s, where doubling gives 64 s and the cap makes it 60 s.
    if (delay < kSiteRefreshPeriod) {
      retry_delay = std::min(retry_delay * 2, milliseconds(kSiteMaxRetryDelay));
    } else {
      retry_delay = kSiteFirstRetryDelay;
    }
    const auto until = timers_->now() + delay;
    note_progress([&](SiteWorkerProgress& p) { p.idle_until = until; });
    // The exchange consumes the wake-up. One that came during the sweep is found before any
    // waiting, so the next round starts immediately; a wait that returns early just checks the
    // conditions again.
    while (!stopping_ && !wake_pending_.exchange(false) && timers_->now() < until) {
      co_await wake_alarm_->wait_until(until);
    }
    note_progress([](SiteWorkerProgress& p) { p.idle_until.reset(); });
  }
}

asio::awaitable<std::vector<std::string>> SiteCandidates::sweep(Cache& cache,
                                                                std::vector<std::string> names,
                                                                std::uint64_t generation,
                                                                milliseconds& delay,
                                                                milliseconds retry_delay) {
  // Shared with the detached workers, which can still be running when stopping_ makes this
  // coroutine return early.
  auto s = std::make_shared<Sweep>();
  s->queue.assign(names.begin(), names.end());
  s->collector = timers_->alarm();
  s->generation = generation;
  s->delay = &delay;
  s->retry_delay = retry_delay;
  const auto started = timers_->now();
  s->deadline = started + site_sweep_timeout(names.size());
  s->last_publication = started;
  note_progress([](SiteWorkerProgress& p) { ++p.sweeps; });

  const std::size_t workers = std::min(kSiteLookupWorkers, names.size());
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ctx_.io(), sweep_worker(shared_from_this(), s), asio::detached);
  }
  std::size_t received = 0;
  // Ends only because each name taken from the queue yields exactly one report, even when it was
  // not looked up.
  while (received < names.size() && !stopping_) {
    if (s->arrived.empty()) {
      co_await s->collector->wait_until(timers_->now() + kSiteCollectorWait);
      continue;
    }
    // The batch is taken out whole and handled without suspending, so no worker can append
    // meanwhile; the clear puts the moved-from vector into a known state.
    auto reports = std::move(s->arrived);
    s->arrived.clear();
    for (auto& r : reports) {
      ++received;
      take_report(cache, *s, std::move(r));
    }
  }
  // Flushes what the throttle in store_report held back, unless the epoch moved or the worker is
  // stopping.
  if (s->changed && epoch_.load() == generation && !stopping_) publish(cache, generation);
  co_return std::move(s->failures);
}

void SiteCandidates::take_report(Cache& cache, Sweep& s, Report report) {
  store_report(cache, s, std::move(report));
  // Counted once the report has had its effect, publication included.
  note_progress([](SiteWorkerProgress& p) { ++p.reports; });
}

void SiteCandidates::store_report(Cache& cache, Sweep& s, Report report) {
  // A failed report is not dropped here: addresses from the record type that did answer are still
  // stored below, while the name is also queued for retry.
  if (report.failed) {
    s.failures.push_back(report.name);
    *s.delay = s.retry_delay;
  }
  std::vector<engine::IpPrefix> blocks;
  for (const auto& a : report.addresses) {
    if (blocks.size() == kMaxSitePrefixesPerName) break;
    const auto block = candidate_prefix(a);
    if (block && std::find(blocks.begin(), blocks.end(), *block) == blocks.end()) {
      blocks.push_back(*block);
    }
  }
  // An answer without usable blocks leaves an older cache entry in place until it expires.
  if (blocks.empty() || epoch_.load() != s.generation) return;
  const auto now = timers_->now();
  cache[report.name] = CacheEntry{std::move(blocks), now + kSiteCandidateLifetime};
  // Measured from the sweep's start or the last publication in it. With 250 ms, a report at 100 ms
  // is held back and one at 250 ms publishes both.
  if (now - s.last_publication >= kSitePublishInterval) {
    publish(cache, s.generation);
    s.last_publication = now;
    s.changed = false;
  } else {
    s.changed = true;
  }
}

asio::awaitable<void> SiteCandidates::sweep_worker(std::shared_ptr<SiteCandidates> self,
                                                   std::shared_ptr<Sweep> s) {
  // No lock is needed: all workers share one thread, and nothing suspends between this check and
  // the pop.
  while (!s->queue.empty()) {
    std::string name = std::move(s->queue.front());
    s->queue.pop_front();
    // Starts as failed, so names left after the deadline, an epoch change or a stop are drained
    // quickly and still reported.
    Report report{name, {}, true};
    const auto now = self->timers_->now();
    if (now < s->deadline && self->epoch_.load() == s->generation && !self->stopping_) {
      report = co_await self->look_up_name(name, std::min(now + kSiteNameLookupLimit, s->deadline));
    }
    s->arrived.push_back(std::move(report));
    s->collector->poke();
  }
}

asio::awaitable<SiteCandidates::Report> SiteCandidates::look_up_name(std::string name,
                                                                     MonotonicTime deadline) {
  namespace dns = engine::dns;
  // Both lookups start before either is awaited and share one deadline, so waiting for A first
  // does not lengthen the time allowed for AAAA.
  auto v6 = SpawnedTask<engine::Outcome<std::vector<IpAddress>>>::start(
      ctx_.io(), *timers_, site_records(ctx_, name, dns::kTypeAaaa));
  auto v4 = SpawnedTask<engine::Outcome<std::vector<IpAddress>>>::start(
      ctx_.io(), *timers_, site_records(ctx_, name, dns::kTypeA));
  auto a = co_await v4.result_by(deadline, stopping_);
  auto aaaa = co_await v6.result_by(deadline, stopping_);
  Report report{std::move(name), {}, false};
  for (auto* r : {&a, &aaaa}) {
    // The first test catches a lookup with no result in time, the second one that ended in an
    // error.
    if (!*r || !**r) {
      report.failed = true;
      continue;
    }
    const auto& addresses = ***r;
    report.addresses.insert(report.addresses.end(), addresses.begin(), addresses.end());
  }
  co_return report;
}

}  // namespace ovrim::routing_core
