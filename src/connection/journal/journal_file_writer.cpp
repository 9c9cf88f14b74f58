/*
 * Turns service events into lines and appends them to rotating files in one folder. A write checks
 * the record's age, formats the line, decides whether the open file can still take it, does
 * housekeeping if a new file is needed or pruning is due, opens a file if none is open, and
 * appends. Pruning can delete and close the open file, so opening has to come after housekeeping.
 * The record count and the time of the last pruning carry over from one write to the next and
 * decide when pruning is due.
 */
#include "connection/journal/journal_file_writer.hpp"

#include <limits>
#include <utility>

#include "connection/journal/journal_files.hpp"
#include "connection/journal/journal_line.hpp"
#include "platform/process_info.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection::journal {

namespace {

constexpr std::string_view kPermissionDenied = "permissionDenied";

// Stops at the largest 64-bit value instead of wrapping, so a huge size can't make a sum look
// small and pass a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Outside the 7-day window that ends now.
bool outside_retention(std::uint64_t timestamp_ms, std::uint64_t now_ms) {
  // The future test has to come first: the subtraction is unsigned and would wrap for a timestamp
  // after now. An age of 604,799,999 ms is inside the window, 604,800,000 ms is outside.
  return timestamp_ms > now_ms || now_ms - timestamp_ms >= kRetentionMs;
}

// The span only borrows the string's buffer, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

JournalFileWriter::JournalFileWriter(std::filesystem::path folder, std::string_view component,
                                     const common::Clock& clock)
    : folder_(std::move(folder)),
      component_(allowlist_token(component, writer_component_names())),
      clock_(clock),
      session_(common::new_uuid_v4()),
      started_(clock.monotonic_now()),
      process_id_(platform::current_process_id()) {}

void JournalFileWriter::begin() { (void)housekeeping(wall_clock_ms(clock_), 0, false); }

common::Status JournalFileWriter::write(const ServiceEvent& record, std::uint64_t now_ms) {
  if (outside_retention(record.timestampMs, now_ms)) {
    return common::make_error("invalidMessage", "record time outside the retention window");
  }
  LineContext context;
  context.component = component_;
  // Measured on the monotonic clock, so setting the wall clock does not disturb it.
  context.elapsedMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - started_)
          .count());
  context.processID = process_id_;
  context.sequence = ++sequence_;  // used up even when a later step fails
  context.session = session_;
  std::string line = format_journal_line(record, context);
  // The size does not yet count the line feed, so 4095 bytes is the longest object accepted.
  if (line.size() >= kMaxLineBytes) return common::make_error("tooLarge", "line too long");
  line.push_back('\n');

  const bool new_file = needs_new_file(line.size(), now_ms);
  // Closed before housekeeping, so that a failure there leaves no file open and the next write
  // starts afresh.
  if (new_file) file_.reset();
  if (new_file || pruning_due()) {
    if (auto status = housekeeping(now_ms, line.size(), new_file); !status.ok()) return status;
  }
  // Tests the file itself rather than new_file, because a pruning that was merely due may have
  // deleted and closed it.
  if (!file_) {
    if (auto status = open_file(record.timestampMs); !status.ok()) return status;
  }
  return append(line);
}

// The write that follows prunes by record count too, so only the interval needs a check here.
void JournalFileWriter::idle(std::uint64_t now_ms) {
  if (pruning_interval_passed()) (void)housekeeping(now_ms, 0, false);
  (void)write(new_service_event(ServiceEventKind::heartbeat, clock_), now_ms);
}

void JournalFileWriter::end() { file_.reset(); }

std::optional<std::filesystem::path> JournalFileWriter::current_path() const {
  if (!file_) return std::nullopt;
  return file_->path;
}

bool JournalFileWriter::needs_new_file(std::uint64_t line_bytes, std::uint64_t now_ms) const {
  if (!file_) return true;
  // A line may fill the file exactly: 1,044,480 bytes plus 4096 still fits, one byte more does
  // not.
  if (saturating_add(file_->bytes_written, line_bytes) > kMaxFileBytes) return true;
  // Happens when the wall clock is set back; it also keeps the subtraction below from wrapping.
  if (now_ms < file_->first_timestamp_ms) return true;
  if (now_ms - file_->first_timestamp_ms >= kMaxFileAgeMs) return true;
  // A file deleted or moved away from outside is not written to any more.
  return !platform::read_path_attributes(file_->path).ok();
}

bool JournalFileWriter::pruning_interval_passed() const {
  return !last_pruning_ || clock_.monotonic_now() - *last_pruning_ >= kPruneInterval;
}

bool JournalFileWriter::pruning_due() const {
  return records_since_pruning_ >= kPruneAfterRecords || pruning_interval_passed();
}

// A failure returns before the counters are reset, so a pruning that was due stays due for the
// next write.
common::Status JournalFileWriter::housekeeping(std::uint64_t now_ms, std::uint64_t incoming,
                                               bool new_file) {
  if (auto status = ensure_logs_folder(); !status.ok()) return status;
  if (auto status = prune(now_ms, incoming, new_file); !status.ok()) return status;
  records_since_pruning_ = 0;
  last_pruning_ = clock_.monotonic_now();
  return {};
}

common::Status JournalFileWriter::ensure_logs_folder() const {
  const auto parent = folder_.parent_path();
  if (!parent.empty()) {
    // Checked before the folder is created, so nothing is made beneath a link.
    if (auto status = check_plain_directories(parent); !status.ok()) return status;
  }
  if (component_ == "service") {
    if (auto status = platform::create_protected_directory(folder_); !status.ok()) {
      return common::make_error(kPermissionDenied, status.error().detail);
    }
  } else {
    std::error_code ignored;  // an existing folder is fine; anything else shows below
    std::filesystem::create_directory(folder_, ignored);
  }
  const auto attributes = platform::read_path_attributes(folder_);
  if (!attributes.ok()) return attributes.error();
  if (!attributes->is_directory || attributes->is_link) {
    return common::make_error(kPermissionDenied, "logs folder is not a plain directory");
  }
  return {};
}

common::Status JournalFileWriter::prune(std::uint64_t now_ms, std::uint64_t incoming,
                                        bool new_file) {
  auto listed = list_journal_files(folder_);
  if (!listed.ok()) return std::move(listed).error();
  std::vector<JournalFile> kept;
  for (auto& file : *listed) {  // oldest first
    if (outside_retention(file.timestampMs, now_ms)) {
      if (auto status = delete_journal_file(folder_ / file.name); !status.ok()) return status;
    } else {
      kept.push_back(std::move(file));
    }
  }
  std::uint64_t total = 0;
  for (const auto& file : kept) total = saturating_add(total, file.size);
  // Holds a place for the file about to be opened: with 64 files and new_file set the limit is 63,
  // so the oldest goes.
  const std::size_t max_kept = kMaxJournalFiles - (new_file ? 1 : 0);
  std::size_t oldest = 0;
  while (saturating_add(total, incoming) > kMaxFolderBytes || kept.size() - oldest > max_kept) {
    // Nothing is left to delete; this also keeps the index below within bounds.
    if (oldest == kept.size()) return common::make_error("storageUnavailable", "journal full");
    if (auto status = delete_journal_file(folder_ / kept[oldest].name); !status.ok()) {
      return status;
    }
    // A total that was capped can be less than the sum of the sizes, and the minimum keeps this
    // from going below zero.
    total -= std::min(total, kept[oldest].size);
    ++oldest;
  }
  return {};
}

common::Status JournalFileWriter::delete_journal_file(const std::filesystem::path& path) {
  // Without this, later records would be appended to a deleted file.
  if (file_ && file_->path == path) file_.reset();
  return platform::remove_file(path);
}

common::Status JournalFileWriter::open_file(std::uint64_t first_timestamp_ms) {
  auto path = folder_ / journal_file_name(first_timestamp_ms, common::new_uuid_v4());
  auto created = platform::AppendFile::create_new(path);
  if (!created.ok()) return std::move(created).error();
  // Set only once the file exists, so a failed creation leaves the writer without an open file.
  file_.emplace(OpenFile{std::move(path), std::move(created).value(), first_timestamp_ms, 0});
  return {};
}

// Needs an open file, which write() makes sure of. The counters move only after the whole line is
// written.
common::Status JournalFileWriter::append(const std::string& line) {
  if (auto status = file_->file.write_all(bytes_of(line)); !status.ok()) {
    file_.reset();  // the next record starts a new file
    return status;
  }
  file_->bytes_written += line.size();
  ++records_since_pruning_;
  return {};
}

}  // namespace ovrim::connection::journal
