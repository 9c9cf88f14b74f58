#pragma once
// The engine's own rule sets: a local rule file that is watched for changes, and inline rules.
//
// The local set reads its file when it is built (a missing or unreadable file fails the build).
// Once started, it looks at the file at every poll: when the size, time or content changed, it
// reads the new text with the rule-set reader and, only when that accepts it, replaces its rules
// and calls its update callbacks. A file the reader refuses leaves the previous rules in force.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio/steady_timer.hpp>

#include "engine/core/context.hpp"
#include "engine/core/headless_rule.hpp"
#include "engine/core/rule_set.hpp"

namespace ovrim::engine {

inline constexpr std::chrono::milliseconds kRuleFilePollInterval{1000};
// Rule files larger than this are refused.
inline constexpr std::uintmax_t kMaxRuleFileBytes = 64u << 20;

class LocalRuleSet : public RuleSet, public std::enable_shared_from_this<LocalRuleSet> {
 public:
  static Outcome<std::shared_ptr<LocalRuleSet>> create(
      Context& ctx, const RuleSetOptions& options,
      std::chrono::milliseconds poll_interval = kRuleFilePollInterval);

  const std::string& tag() const override { return tag_; }
  bool match(FlowMetadata& flow) override;
  RuleSetMetadata metadata() const override;
  std::shared_ptr<const IpSet> ip_set() const override;
  // Starts watching the file on the context's runtime.
  Status start() override;
  Status close() override;
  void increase_ref() override { ++refs_; }
  void decrease_ref() override { --refs_; }
  CallbackId register_update_callback(UpdateCallback callback) override;
  void remove_update_callback(CallbackId id) override;

  // Looks at the file once; true when new rules were accepted (and the callbacks were called).
  bool poll();

 private:
  LocalRuleSet(Context& ctx, std::string tag, std::string path,
               std::chrono::milliseconds poll_interval);
  struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    bool operator==(const FileStamp&) const = default;
  };
  Status stat_file(FileStamp& stamp) const;
  Outcome<std::string> read_file(FileStamp& stamp) const;
  asio::awaitable<void> watch();

  Context& ctx_;
  std::string tag_;
  std::string path_;
  std::chrono::milliseconds poll_interval_;
  mutable std::mutex mutex_;
  std::shared_ptr<const HeadlessRules> rules_;
  FileStamp stamp_;
  std::string content_;  // the last text seen, accepted or not
  UpdateCallbacks callbacks_;
  std::atomic<int> refs_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> timer_;
};

class InlineRuleSet : public RuleSet {
 public:
  explicit InlineRuleSet(const RuleSetOptions& options);
  const std::string& tag() const override { return tag_; }
  bool match(FlowMetadata& flow) override { return rules_.match(flow); }
  RuleSetMetadata metadata() const override { return rules_.metadata(); }
  std::shared_ptr<const IpSet> ip_set() const override { return rules_.ip_set(); }
  Status start() override { return {}; }
  Status close() override { return {}; }
  CallbackId register_update_callback(UpdateCallback) override { return 0; }
  void remove_update_callback(CallbackId) override {}

 private:
  std::string tag_;
  HeadlessRules rules_;
};

}  // namespace ovrim::engine
