#pragma once
// Excerpts of the journal as the service hands them out; the pipe reply maps these to its own
// `Snapshot` and `Page` records.

#include <cstdint>
#include <optional>
#include <string>

#include "common/uuid.hpp"

namespace ovrim::connection::journal {

struct JournalSnapshot {
  bool available = false;  // the journal folder could be read
  bool truncated = false;  // a line or file was unreadable or invalid, or the budget ran out
  std::string jsonl;       // normalised records, oldest first, each ending with a line feed

  friend bool operator==(const JournalSnapshot&, const JournalSnapshot&) = default;
};

struct JournalPage {
  JournalSnapshot snapshot;  // flags of the whole excerpt; `jsonl` holds this page's slice
  std::optional<common::Uuid> token;
  std::optional<std::uint64_t> nextOffset;  // absent when this slice ends the excerpt

  friend bool operator==(const JournalPage&, const JournalPage&) = default;
};

}  // namespace ovrim::connection::journal
