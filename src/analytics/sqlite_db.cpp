/*
 * Wraps a SQLite connection and its prepared statements. Database owns the connection and a cache
 * of statements keyed by their SQL; prepare lends one out as a Statement, which resets it when
 * destroyed. A Statement must therefore not outlive its Database, and the same SQL must not be in
 * use twice at once.
 */
#include "analytics/sqlite_db.hpp"

#include <sqlite3.h>

namespace ovrim::analytics {
namespace {

common::Error storage_error(sqlite3* db, int rc) {
  std::string detail = sqlite3_errstr(rc);
  // After a failed open the handle is null if SQLite could not allocate it.
  if (db != nullptr) {
    detail += ": ";
    detail += sqlite3_errmsg(db);
  }
  return common::make_error(kStorageUnavailable, detail);
}

}  // namespace

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

Statement& Statement::text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not last until the step. Bind
  // indexes start at 1, column indexes at 0.
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::integer(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

common::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  sqlite3_reset(stmt_);
  return storage_error(db, rc);
}

common::Status Statement::run() {
  // Steps to the end and passes over any rows, so a statement that yields rows also completes.
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::string Statement::column_text(int column) const {
  // Fetched before the size because this call may convert the value; the size then counts the
  // converted UTF-8 bytes.
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string{}
                      : std::string(reinterpret_cast<const char*>(p), std::size_t(n));
}

std::int64_t Statement::column_integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

common::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file,
                                                         int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const auto name = file.u8string();
  const int rc =
      sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    auto error = storage_error(db, rc);
    // A failed open can still leave a handle to close, but only after its message has been read.
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  // Must come before the close, which SQLite refuses while statements are not finalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

common::Error Database::failure(int rc) const { return storage_error(db_, rc); }

common::Status Database::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  return {};
}

common::Result<Statement> Database::prepare(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return failure(rc);
    it = cache_.emplace(sql, stmt).first;
  }
  // A reset alone keeps the old bindings, so they are cleared too. Preparing the same SQL again
  // rewinds any earlier Statement still using it.
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return Statement(it->second);
}

void Database::set_commit_hook(std::function<void()> hook) {
  commit_hook_ = std::move(hook);
  if (!commit_hook_) {
    sqlite3_commit_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_commit_hook(
      db_,
      [](void* self) -> int {
        static_cast<Database*>(self)->commit_hook_();
        // Zero lets the commit go on; any other value would turn it into a rollback.
        return 0;
      },
      this);
}

}  // namespace ovrim::analytics
