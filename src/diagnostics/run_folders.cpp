/*
 * Keeps the journal folders small and judges how the previous run ended. Pruning first checks that
 * the whole folder chain is plain, then walks the matching names from newest to oldest while
 * adding up sizes. The look at the previous run reads only the tail of its newest file and decides
 * by the last line that is not blank. A failure to list, open or parse ends the work quietly,
 * without an error for the caller.
 */
#include "diagnostics/run_folders.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "connection/journal/journal_files.hpp"
#include "diagnostics/bounded_file.hpp"
#include "diagnostics/journal_names.hpp"
#include "diagnostics/utf8_lossy.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::diagnostics {

namespace {

std::vector<std::string> prune_candidates(const std::filesystem::path& folder) {
  std::vector<std::string> candidates;
  auto listed = platform::list_folder_names(folder);
  if (!listed.ok()) return candidates;
  for (auto& name : *listed) {
    // Only matching names count towards the bound; with more of them, the listing order decides
    // which are considered in this pass.
    if (candidates.size() == kMaxPruneCandidates) break;
    if (is_journal_file_name(name) && !name.starts_with(kHostJournalPrefix)) {
      candidates.push_back(std::move(name));
    }
  }
  return candidates;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Works backwards from the end: for "a\nb\n" the piece after the last newline is empty, so the
// text is cut to "a\nb" and the next round returns "b".
std::string_view last_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.rfind('\n');
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = text.substr(begin);
    if (!is_blank(line)) return line;
    text = text.substr(0, newline == std::string_view::npos ? 0 : newline);
  }
  return {};
}

}  // namespace

bool existing_chain_has_link(const std::filesystem::path& folder) {
  std::filesystem::path current = folder;
  for (;;) {
    const auto attributes = platform::read_path_attributes(current);
    if (attributes.ok() && attributes->is_link) return true;
    // A part that does not exist yet is acceptable, but one that cannot be examined counts as a
    // link.
    if (!attributes.ok() && attributes.code() != platform::kNotFound) return true;
    std::filesystem::path parent = current.parent_path();
    // The walk ends at a root, which is its own parent, or when a relative path runs out of parts.
    if (parent.empty() || parent == current) return false;
    current = std::move(parent);
  }
}

bool is_plain_directory_chain(const std::filesystem::path& folder) {
  return connection::journal::check_plain_directories(folder).ok();
}

void prune_run_files(const std::filesystem::path& folder, std::size_t maximum,
                     const std::optional<std::string>& keep, std::uint64_t now_ms) {
  if (!is_plain_directory_chain(folder)) return;
  std::vector<std::string> candidates = prune_candidates(folder);
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  if (keep) {
    const auto kept = std::find(candidates.begin(), candidates.end(), *keep);
    // Moves the kept name to the front and leaves the others in order: e, d, c, a with a kept
    // becomes a, e, d, c.
    if (kept != candidates.end()) std::rotate(candidates.begin(), kept, kept + 1);
  }
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    const std::string& name = candidates[position];
    const auto attributes = platform::read_path_attributes(folder / name);
    if (!attributes.ok() || attributes->is_directory || attributes->is_link) continue;
    // Added before the test for the kept file, so that its size uses up part of the bound. Sizes
    // of deleted files stay in the total too, so once it is over the bound every later file that
    // is not kept goes as well.
    total += attributes->size;
    if (keep && name == *keep) continue;
    const std::uint64_t begun = journal_file_time(name).value_or(0);
    // The first comparison protects the unsigned subtraction: a name with a time ahead of now_ms
    // would otherwise wrap to a huge age.
    const bool too_old = begun < now_ms && now_ms - begun > kRunFileRetentionMs;
    if (total > kMaxPrunedFolderBytes || position >= maximum || too_old) {
      (void)platform::remove_file(folder / name);
    }
  }
}

std::optional<common::Uuid> previous_run_without_clean_end(const std::filesystem::path& runtime) {
  auto listed = platform::list_folder_names(runtime);
  if (!listed.ok()) return std::nullopt;
  const std::string* newest = nullptr;
  for (const auto& name : *listed) {
    if (name.starts_with(kRunFilePrefix) && is_journal_file_name(name) &&
        (newest == nullptr || name > *newest)) {
      newest = &name;
    }
  }
  if (newest == nullptr) return std::nullopt;
  auto opened = open_bounded_regular_file(runtime / *newest, kMaxPreviousRunFileBytes);
  auto* file = std::get_if<BoundedFile>(&opened);
  if (file == nullptr) return std::nullopt;
  std::string_view bytes = file->bytes;
  if (bytes.size() > kMaxPreviousRunFileBytes) bytes = bytes.substr(0, kMaxPreviousRunFileBytes);
  // The cut may fall inside a line or a multi-byte character, hence the lossy decoding; only the
  // last line has to be whole for the parse.
  if (bytes.size() > kPreviousRunTailBytes)
    bytes = bytes.substr(bytes.size() - kPreviousRunTailBytes);
  const std::string text = decode_utf8_lossy(bytes);
  auto parsed = common::json::parse(last_nonblank_line(text));
  if (!parsed.ok()) return std::nullopt;
  const auto* event = parsed->find("event");
  if (event != nullptr && event->is_string() && event->as_string() == "processStopped") {
    return std::nullopt;
  }
  const auto* run = parsed->find("runID");
  if (run == nullptr || !run->is_string()) return std::nullopt;
  return common::parse_uuid(run->as_string());
}

}  // namespace ovrim::diagnostics
