/*
 * Answers two kinds of request from the "logs" folder: a small snapshot read anew on each call,
 * and a larger excerpt handed out in slices. The pager reads the large excerpt when no token
 * comes, keeps it in one slot with its token and creation time, and cuts later pages from that
 * copy. A refusal is a default JournalPage, which has no token.
 */
#include "connection/journal/journal_pages.hpp"

#include <algorithm>

#include "connection/journal/journal_reader.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection::journal {

namespace {

// In UTF-8 these byte values occur only after the first byte of a character: of C3 A9 the second
// is one, the first is not.
bool continues_utf8_sequence(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

JournalSnapshot serve_journal_snapshot(const std::filesystem::path& data_dir,
                                       const common::Clock& clock) {
  return read_journal_snapshot(data_dir / "logs", wall_clock_ms(clock), kSnapshotWindowMs,
                               kSnapshotBudget);
}

JournalPage slice_excerpt(const JournalSnapshot& excerpt, const common::Uuid& token,
                          std::uint64_t offset) {
  const std::string& text = excerpt.jsonl;
  const std::uint64_t length = text.size();
  if (offset > length) return {};
  if (offset > 0 && offset < length && continues_utf8_sequence(text[offset])) return {};
  // The end then moves back to the start of the character it would cut. If byte 8000 is the second
  // byte of a two-byte character, the page ends at 7999 and the next one begins there.
  std::uint64_t end = std::min<std::uint64_t>(offset + kPageBytes, length);
  while (end < length && continues_utf8_sequence(text[end])) --end;
  JournalPage page;
  page.snapshot.available = excerpt.available;
  page.snapshot.truncated = excerpt.truncated;
  page.snapshot.jsonl = text.substr(offset, end - offset);
  page.token = token;
  if (end < length) page.nextOffset = end;
  return page;
}

JournalPager::JournalPager(const common::Clock& clock) : clock_(clock) {}

bool JournalPager::fresh(const Excerpt& excerpt) const {
  const auto now = clock_.monotonic_now();
  if (now < excerpt.made) return true;  // an age that cannot be computed counts as fresh
  return now - excerpt.made < kPagedExcerptLifetime;
}

JournalPage JournalPager::serve(const std::filesystem::path& data_dir,
                                std::optional<common::Uuid> token, std::uint64_t offset) {
  // Checked before the lock, so these refusals do not wait behind a request that is reading files.
  if (offset > kMaxPageOffset || (!token && offset != 0)) return {};
  std::lock_guard lock(mutex_);
  if (!token) {
    // Braces evaluate left to right: the time is taken after the files are read, so a slow read
    // does not use up the excerpt's lifetime.
    excerpt_.emplace(Excerpt{read_journal_snapshot(data_dir / "logs", wall_clock_ms(clock_),
                                                   kPagedWindowMs, kPagedBudget),
                             clock_.monotonic_now(), common::new_uuid_v4()});
  }
  if (!excerpt_ || !fresh(*excerpt_) || (token && *token != excerpt_->token)) return {};
  return slice_excerpt(excerpt_->snapshot, excerpt_->token, offset);
}

JournalPage serve_journal_page(const std::filesystem::path& data_dir,
                               std::optional<common::Uuid> token, std::uint64_t offset) {
  static JournalPager pager;
  return pager.serve(data_dir, token, offset);
}

}  // namespace ovrim::connection::journal
