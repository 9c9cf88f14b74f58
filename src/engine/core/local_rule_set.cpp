/*
 * Keeps rules read from a file matching the file as it changes on disk. `create` reads and parses
 * the file once and fails without valid rules; after `start`, a coroutine on the context's runtime
 * calls `poll` at each timer tick until `close` wakes it. The mutex guards the rules pointer, the
 * file stamp and the last text, while file reading, parsing and callbacks run outside it. Matching
 * works on an immutable rules object, so a swap never disturbs a match in progress.
 */
#include "engine/core/local_rule_set.hpp"

#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include "engine/core/async.hpp"

namespace ovrim::engine {

LocalRuleSet::LocalRuleSet(Context& ctx, std::string tag, std::string path,
                           std::chrono::milliseconds poll_interval)
    : ctx_(ctx), tag_(std::move(tag)), path_(std::move(path)), poll_interval_(poll_interval) {}

Outcome<std::shared_ptr<LocalRuleSet>> LocalRuleSet::create(
    Context& ctx, const RuleSetOptions& options, std::chrono::milliseconds poll_interval) {
  // Plain `new`, because the constructor is private and `make_shared` cannot reach it. No lock is
  // taken below: nobody else holds the set yet.
  std::shared_ptr<LocalRuleSet> set(
      new LocalRuleSet(ctx, options.tag, options.path, poll_interval));
  FileStamp stamp;
  auto text = set->read_file(stamp);
  if (!text) return std::move(text).error().wrap("rule set " + options.tag);
  auto rules = HeadlessRules::read_source(*text);
  if (!rules) return std::move(rules).error().wrap("rule set " + options.tag);
  set->rules_ = std::make_shared<const HeadlessRules>(std::move(*rules));
  set->stamp_ = stamp;
  set->content_ = std::move(*text);
  return set;
}

Status LocalRuleSet::stat_file(FileStamp& stamp) const {
  std::error_code ec;
  const std::filesystem::path p(path_);
  stamp.size = std::filesystem::file_size(p, ec);
  if (ec) return Error::from(ec, "rule file");
  stamp.time = std::filesystem::last_write_time(p, ec);
  if (ec) return Error::from(ec, "rule file");
  return {};
}

Outcome<std::string> LocalRuleSet::read_file(FileStamp& stamp) const {
  // The stamp is taken before the text is read, so a write landing in between gives a different
  // stamp at the next poll and is picked up then.
  if (auto st = stat_file(stamp); !st) return std::move(st).error();
  if (stamp.size > kMaxRuleFileBytes) return Error::message("rule file too large");
  std::ifstream in(std::filesystem::path(path_), std::ios::binary);
  if (!in) return Error::message("rule file cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::message("rule file cannot be read");
  return text.str();
}

bool LocalRuleSet::poll() {
  FileStamp stamp;
  if (!stat_file(stamp)) return false;  // a file briefly missing keeps the current rules
  {
    std::lock_guard lock(mutex_);
    if (stamp == stamp_) return false;
  }
  auto text = read_file(stamp);
  if (!text) return false;
  {
    std::lock_guard lock(mutex_);
    // Stored before the text is judged: a touched but equal file, or one the reader refuses, is
    // not read again until its stamp changes.
    stamp_ = stamp;
    if (*text == content_) return false;
    content_ = *text;
  }
  auto rules = HeadlessRules::read_source(*text);
  if (!rules) return false;  // refused: the previous rules stay in force
  {
    std::lock_guard lock(mutex_);
    rules_ = std::make_shared<const HeadlessRules>(std::move(*rules));
  }
  // Called after the swap and without the lock, so a callback can call `match` or `metadata` on
  // this set and sees the new rules.
  callbacks_.notify();
  return true;
}

bool LocalRuleSet::match(FlowMetadata& flow) {
  std::shared_ptr<const HeadlessRules> rules;
  {
    // The lock covers only the pointer copy; the copy keeps these rules alive if `poll` replaces
    // them meanwhile.
    std::lock_guard lock(mutex_);
    rules = rules_;
  }
  return rules->match(flow);
}

RuleSetMetadata LocalRuleSet::metadata() const {
  std::lock_guard lock(mutex_);
  return rules_->metadata();
}

std::shared_ptr<const IpSet> LocalRuleSet::ip_set() const {
  std::lock_guard lock(mutex_);
  return rules_->ip_set();
}

Status LocalRuleSet::start() {
  // A second start, or a start after `close`, succeeds without spawning another watcher.
  if (started_.exchange(true) || closed_) return {};
  timer_ = std::make_shared<asio::steady_timer>(ctx_.io());
  asio::co_spawn(
      ctx_.io(), [self = shared_from_this()] { return self->watch(); }, asio::detached);
  return {};
}

asio::awaitable<void> LocalRuleSet::watch() {
  auto timer = timer_;
  while (!closed_) {
    timer->expires_after(poll_interval_);
    co_await timer->async_wait(kAsTuple);
    if (closed_) break;
    poll();
  }
}

Status LocalRuleSet::close() {
  if (closed_.exchange(true)) return {};
  // `closed_` is already set, so the woken loop ends instead of polling. The captured pointer
  // keeps the timer alive until the cancel has run.
  if (timer_) asio::post(ctx_.io(), [timer = timer_] { timer->cancel(); });
  return {};
}

RuleSet::CallbackId LocalRuleSet::register_update_callback(UpdateCallback callback) {
  return callbacks_.add(std::move(callback));
}

void LocalRuleSet::remove_update_callback(CallbackId id) { callbacks_.remove(id); }

InlineRuleSet::InlineRuleSet(const RuleSetOptions& options)
    : tag_(options.tag), rules_(HeadlessRules::compile(options.rules)) {}

}  // namespace ovrim::engine
