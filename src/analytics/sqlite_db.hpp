#pragma once
// A small owner of one SQLite connection: statements are prepared once and kept, bound by
// position, and every failure comes back as "storageUnavailable" with SQLite's own text kept in
// the detail (which stays inside the process).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ovrim::analytics {

inline constexpr std::string_view kStorageUnavailable = "storageUnavailable";

// A prepared statement in use; it is reset when this handle goes, so no read stays open.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();
  Statement& text(int index, std::string_view value);
  Statement& integer(int index, std::int64_t value);
  // Runs to the next row: true with a row, false when done.
  common::Result<bool> step();
  // Runs to completion, ignoring rows.
  common::Status run();
  std::string column_text(int column) const;
  std::int64_t column_integer(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  static common::Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                        int busy_timeout_ms);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a batch of statements without parameters.
  common::Status exec(const char* sql);
  // The statement for this text, reset and with its parameters cleared.
  common::Result<Statement> prepare(const char* sql);
  // Called after every successful commit (tests count transactions with it).
  void set_commit_hook(std::function<void()> hook);

  sqlite3* handle() { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  common::Error failure(int rc) const;

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::function<void()> commit_hook_;
};

}  // namespace ovrim::analytics
