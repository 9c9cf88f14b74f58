/*
 * Keeps filter objects in memory, split into a persistent part mirrored from one file and a
 * dynamic part tied to open sessions, and changes both through one transaction at a time. A
 * session call takes the store's transaction, edits the objects in place and logs an undo entry
 * for each edit; commit writes the file if persistent objects differ, while abort replays the log
 * backwards. Dynamic filters are also written as small files named by process and filter, which
 * other processes merge with the persistent file to see what is enforced. A single mutex guards
 * the shared state, and methods ending in _locked expect it to be held already.
 */
#include "platform/linux/filter_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include "platform/files.hpp"
#include "platform/linux/system_folder.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform::linux_impl {
namespace {

// The object lines of the file text, without the header and the identifier counter.
std::string_view persistent_objects(std::string_view text) {
  // Cuts two lines off the front; text with fewer than two line ends yields an empty view. The
  // result points into the caller's buffer, so that buffer must outlive it.
  for (int line = 0; line < 2; ++line) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text;
}

template <class T>
std::optional<std::size_t> index_of_key(const std::vector<T>& items, const common::Uuid& key) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].description.key == key) return i;
  }
  return std::nullopt;
}

// "<process id>-<filter id>" of a published file; nothing for any other name.
std::optional<std::pair<long, std::uint64_t>> published_name(std::string_view name) {
  const auto dash = name.find('-');
  // A dash at either end leaves one number empty, so "-7" and "812-" are refused here.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  long pid = 0;
  std::uint64_t id = 0;
  const char* end = name.data() + dash;
  // Both numbers must use up their whole part: "812-7" gives {812, 7}, while "812-7x" and
  // "812-7-1" stop short of the end and are refused.
  if (auto r = std::from_chars(name.data(), end, pid); r.ec != std::errc() || r.ptr != end) {
    return std::nullopt;
  }
  end = name.data() + name.size();
  if (auto r = std::from_chars(name.data() + dash + 1, end, id);
      r.ec != std::errc() || r.ptr != end) {
    return std::nullopt;
  }
  // Process id 0 would make kill address the caller's own process group, which would look like a
  // running process.
  if (pid <= 0) return std::nullopt;
  return std::pair{pid, id};
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it exists
// but may not be signalled by this user, so it counts as running.
bool process_running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Replaces `target` with `text` through a temporary file and a rename, without flushing: the
// published filters live only as long as their process, so they need not survive a power loss.
bool write_volatile(const std::filesystem::path& target, std::string_view text) {
  const auto temporary = temporary_path_for(target);
  // O_EXCL refuses a name that already exists, so two writers cannot share one temporary file. The
  // mode keeps the contents to the owning user.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  // A write may take only part of the text, so the loop continues from what is done. An
  // interrupted call is repeated; any other failure leaves done short, which the check after the
  // loop notices.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The order of the conditions matters: close runs in every case, so the descriptor is not
  // leaked, and the rename happens only for a complete file. Readers therefore find the old
  // contents or the new ones, not a part.
  const bool ok =
      ::close(fd) == 0 && done == text.size() && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// The inverse of published_name: process 812 and filter 7 give "812-7". The two must change
// together, or readers will skip the files.
std::string published_file_name(std::uint64_t id) {
  return std::to_string(::getpid()) + "-" + std::to_string(id);
}

// Reads one store-format file: its text, nothing when it is missing, an error otherwise.
std::optional<std::optional<FilterState>> read_store_text(const std::filesystem::path& file) {
  // One byte more than the limit is requested so that an oversized file can be told from one of
  // exactly kMaxStoreBytes.
  auto read = read_file_nofollow(file, kMaxStoreBytes + 1);
  if (!read) {
    // The two levels of the result differ: an engaged outer value with an empty inner one means a
    // missing file, an empty outer one means a file that could not be used. Callers treat the
    // first as normal and the second as failure.
    if (read.code() == kNotFound) return std::optional<FilterState>{};
    return std::nullopt;
  }
  if (!read->attributes.is_regular_file() || read->bytes.size() > kMaxStoreBytes) {
    return std::nullopt;
  }
  auto parsed = parse_persistent(read->bytes);
  if (!parsed) return std::nullopt;
  return std::optional<FilterState>{std::move(*parsed)};
}

}  // namespace

std::filesystem::path dynamic_view_folder(const std::filesystem::path& store_file) {
  return store_file.parent_path() / "dynamic";
}

// Starts from the persistent file and appends the filters of each published file; sublayers are
// taken from the persistent file alone. It uses no store object and no lock, so files may come and
// go while it runs.
std::optional<FilterState> read_enforced_state(const std::filesystem::path& store_file) {
  auto persistent = read_store_text(store_file);
  if (!persistent) return std::nullopt;
  // A missing store file counts as an empty state, not as an error.
  FilterState state = persistent->value_or(FilterState{});
  const auto folder = dynamic_view_folder(store_file);
  auto names = list_folder_names(folder);
  if (!names) return state;  // no dynamic session has published anything
  for (const auto& name : *names) {
    const auto parsed = published_name(name);
    // Names of another form, such as temporary files, are passed over, as are files left by a
    // process that has ended.
    if (!parsed || !process_running(parsed->first)) continue;
    auto one = read_store_text(folder / name);
    // One unusable file fails the whole read, because a state without that filter would look
    // complete to the caller while lacking a rule.
    if (!one) return std::nullopt;
    if (!*one) continue;  // removed while the folder was read
    for (auto& f : (*one)->filters) state.filters.push_back(std::move(f));
  }
  return state;
}

// A session of the store. Its changes between begin and commit are the store's running
// transaction; nothing of them is visible elsewhere until the commit.
class StoreSession final : public FilteringEngine {
 public:
  StoreSession(std::shared_ptr<FilterStore> store, std::uint64_t id, SessionKind kind)
      : store_(std::move(store)), id_(id), kind_(kind) {}
  ~StoreSession() override {
    // Gives up a transaction that is still open; otherwise the store would stay owned by a session
    // that no longer exists and every later begin would time out. Without an open transaction this
    // only returns an error, which is ignored.
    abort_transaction();
    store_->close(id_);
  }

  Win32Error begin_transaction() override {
    // Refused here at once, since the store would otherwise wait for this same session to finish
    // until the time limit ran out.
    if (in_transaction_) return wfp::kErrorTransactionInProgress;
    Win32Error error = store_->begin(id_);
    in_transaction_ = error == kErrorSuccess;
    return error;
  }

  Win32Error commit_transaction() override {
    if (!in_transaction_) return wfp::kErrorNoTransactionInProgress;
    // Cleared before the result is known, because the store ends the transaction whether the write
    // succeeds or fails. After a failed commit there is nothing left to abort.
    in_transaction_ = false;
    return store_->commit(id_);
  }

  Win32Error abort_transaction() override {
    if (!in_transaction_) return wfp::kErrorNoTransactionInProgress;
    in_transaction_ = false;
    store_->end(id_);
    return kErrorSuccess;
  }

  Win32Error add_sublayer(const SublayerDescription& sublayer) override {
    return change([&] { return store_->add_sublayer(id_, sublayer, owner()); });
  }
  Win32Error delete_sublayer(const common::Uuid& key) override {
    return change([&] { return store_->delete_sublayer(id_, key); });
  }
  SysResult<std::uint64_t> add_filter(const FilterDescription& filter) override {
    // The identifier leaves the lambda through this local, as change passes on only an error code.
    // It is returned only once the surrounding transaction, if change opened one, has been
    // committed.
    std::uint64_t id = 0;
    Win32Error error = change([&] {
      auto added = store_->add_filter(id_, filter, owner());
      if (!added) return added.error();
      id = *added;
      return kErrorSuccess;
    });
    if (error != kErrorSuccess) return Win32Failure{error};
    return id;
  }
  Win32Error delete_filter(const common::Uuid& key) override {
    return change([&] {
      return store_->delete_filter_where(
          id_, [&](const StoredFilter& f) { return f.description.key == key; });
    });
  }
  Win32Error delete_filter_by_id(std::uint64_t id) override {
    return change([&] {
      return store_->delete_filter_where(id_, [&](const StoredFilter& f) { return f.id == id; });
    });
  }
  SysResult<bool> has_filter(const common::Uuid& key) override {
    // Within its own transaction a session must see its uncommitted changes, which committed()
    // would take back first.
    if (in_transaction_) return store_->has_filter_in_transaction(key);
    auto state = store_->committed();
    if (!state) return Win32Failure{state.error()};
    return state_has_filter(*state, key);
  }

 private:
  // Session ids start at 1, so a dynamic owner cannot be mistaken for kPersistentOwner, which is
  // 0.
  std::uint64_t owner() const { return kind_ == SessionKind::kDynamic ? id_ : kPersistentOwner; }

  // Applies `op` inside the open transaction, or inside one of its own.
  template <class Op>
  Win32Error change(Op op) {
    if (in_transaction_) return op();
    if (Win32Error error = begin_transaction(); error != kErrorSuccess) return error;
    Win32Error error = op();
    if (error != kErrorSuccess) {
      abort_transaction();
      return error;
    }
    return commit_transaction();
  }

  // Shared ownership keeps the store alive until the last session has closed, so the destructor
  // can still call it.
  std::shared_ptr<FilterStore> store_;
  std::uint64_t id_;
  SessionKind kind_;
  // True from a successful begin until commit or abort; it decides whether a call joins the open
  // transaction or gets its own.
  bool in_transaction_ = false;
};

std::shared_ptr<FilterStore> FilterStore::create(std::filesystem::path file) {
  // Replacements cut short by a killed writer leave their temporary files behind; nothing ever
  // renames them into place, so they go before the store is used.
  const auto folder = file.parent_path();
  if (auto names = list_folder_names(folder)) {
    for (const auto& name : *names) {
      // Cleaning up is best effort: a file that cannot be removed does not stop the store from
      // opening.
      if (is_temporary_name(name)) (void)remove_file(folder / name);
    }
  }
  // Published filters of ended processes, and of an earlier process under this one's number.
  const auto dynamic = dynamic_view_folder(file);
  if (auto names = list_folder_names(dynamic)) {
    for (const auto& name : *names) {
      const auto parsed = published_name(name);
      if (is_temporary_name(name) ||
          (parsed && (parsed->first == ::getpid() || !process_running(parsed->first)))) {
        (void)remove_file(dynamic / name);
      }
    }
  }
  // The constructor is private, so make_shared cannot reach it. The object must be held by a
  // shared_ptr because open_session calls shared_from_this.
  return std::shared_ptr<FilterStore>(new FilterStore(std::move(file)));
}

std::unique_ptr<FilteringEngine> FilterStore::open_session(SessionKind kind) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids are handed out once per store object and start at 1, because 0 in transaction_owner_
    // means that no transaction runs.
    id = next_session_++;
    if (kind == SessionKind::kDynamic) open_dynamic_.insert(id);
  }
  return std::make_unique<StoreSession>(shared_from_this(), id, kind);
}

// Replaces persistent_ wholesale, so it may run only while no transaction is open: it would
// overwrite changes made in place and leave the undo positions pointing at other objects. On an
// error the objects held are left as they were.
Win32Error FilterStore::refresh_locked() {
  // The store is read without following a link and without waiting (a FIFO in its place must not
  // stall the caller), only when it is a regular file, and only up to its size limit.
  auto read = read_file_nofollow(file_, kMaxStoreBytes + 1);
  if (!read) {
    if (read.code() != kNotFound) return kErrorAccessDenied;
    // A missing file means no persistent objects. next_id_ is kept, so identifiers already given
    // out by this store object are not given out again.
    if (!file_read_ || !file_missing_) {
      persistent_ = FilterState{};
      file_read_ = true;
      file_missing_ = true;
      file_text_.clear();
    }
    return kErrorSuccess;
  }
  const auto& attributes = read->attributes;
  if (!attributes.is_regular_file()) {
    return kErrorAccessDenied;
  }
  if (attributes.size > kMaxStoreBytes || read->bytes.size() > kMaxStoreBytes) {
    return kErrorGenFailure;
  }
  // Unchanged bytes need no second parse. The file_missing_ test matters because file_text_ is
  // empty after a missing file, and an empty file appearing later would otherwise pass as
  // unchanged.
  if (file_read_ && !file_missing_ && read->bytes == file_text_) return kErrorSuccess;
  auto parsed = parse_persistent(read->bytes);
  if (!parsed) return kErrorGenFailure;
  // The counter in memory can be ahead of the file, since dynamic filters move it without a write.
  // With 9 in memory and 5 in the file it stays 9; with 12 in the file it becomes 12.
  next_id_ = std::max(next_id_, parsed->next_id);
  persistent_ = std::move(*parsed);
  file_read_ = true;
  file_missing_ = false;
  file_text_ = std::move(read->bytes);
  return kErrorSuccess;
}

// Positions are valid only if the log is replayed from its end. Deleting A and then B from [A, B,
// C] logs position 0 twice; going backwards gives [B, C] and then [A, B, C], while going forwards
// would end as [B, A, C]. Working on passed-in parts lets it serve both the live objects and a
// copy.
void FilterStore::apply_undo(const Undo& undo, FilterState& persistent, FilterState& dynamic,
                             std::uint64_t& next_id) {
  FilterState& part = undo.persistent ? persistent : dynamic;
  const auto at = static_cast<std::ptrdiff_t>(undo.index);
  switch (undo.kind) {
    case Undo::Kind::kRemoveSublayer:
      part.sublayers.erase(part.sublayers.begin() + at);
      break;
    case Undo::Kind::kRemoveFilter:
      part.filters.erase(part.filters.begin() + at);
      break;
    case Undo::Kind::kRestoreSublayer:
      part.sublayers.insert(part.sublayers.begin() + at, *undo.sublayer);
      break;
    case Undo::Kind::kRestoreFilter:
      part.filters.insert(part.filters.begin() + at, *undo.filter);
      break;
  }
  // Replayed backwards, the last value set is the one from before the first change.
  next_id = undo.next_id;
}

// Rebuilds the committed view on copies, so a running transaction is not disturbed. Without one
// the log is empty and the copies are used as they are.
FilterState FilterStore::committed_locked() const {
  FilterState persistent = persistent_;
  FilterState dynamic = dynamic_;
  std::uint64_t next_id = next_id_;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    apply_undo(*it, persistent, dynamic, next_id);
  }
  // A session that has closed no longer counts, even though its objects stay in dynamic_ until the
  // transaction ends. This comes after the undo steps, whose positions still include those
  // objects.
  for (std::uint64_t closed : closed_during_transaction_) state_drop_owner(dynamic, closed);
  FilterState state = std::move(persistent);
  state.sublayers.insert(state.sublayers.end(), dynamic.sublayers.begin(), dynamic.sublayers.end());
  state.filters.insert(state.filters.end(), dynamic.filters.begin(), dynamic.filters.end());
  state.next_id = next_id;
  return state;
}

SysResult<FilterState> FilterStore::committed() {
  std::lock_guard lock(mutex_);
  // The file is re-read only when no transaction runs, because a refresh would discard the changes
  // made in place.
  if (transaction_owner_ == 0) {
    if (Win32Error error = refresh_locked(); error != kErrorSuccess) return Win32Failure{error};
  } else if (auto read = read_file_nofollow(file_, 0); !read && read.code() != kNotFound) {
    // While a transaction runs the objects in memory are the committed ones; the file must still
    // be readable for them to count.
    return Win32Failure{kErrorAccessDenied};
  }
  return committed_locked();
}

bool FilterStore::would_block(const Flow& flow) {
  auto state = committed();
  return !state || flow_blocked(*state, flow);
}

Win32Error FilterStore::begin(std::uint64_t session) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so the running transaction can finish, and the condition is
  // checked again after each wake-up.
  bool free = released_.wait_for(lock, std::chrono::milliseconds(kTransactionWaitMs),
                                 [&] { return transaction_owner_ == 0; });
  if (!free) return wfp::kErrorTimeout;
  // Picks up what other processes have written since the last read. It comes before ownership is
  // taken, so a failure here leaves the store free for the next session.
  if (Win32Error error = refresh_locked(); error != kErrorSuccess) return error;
  transaction_owner_ = session;
  undo_.clear();
  begun_objects_.reset();
  return kErrorSuccess;
}

// Must be called before the change itself, as it records the text to compare with at commit. Only
// the first call in a transaction does the work, and a transaction that touches dynamic objects
// alone skips the cost entirely.
void FilterStore::note_persistent_change_locked() {
  if (begun_objects_) return;
  FilterState before = persistent_;
  before.next_id = next_id_;
  begun_objects_ = std::string(persistent_objects(serialize_persistent(before)));
}

Win32Error FilterStore::add_sublayer(std::uint64_t session, const SublayerDescription& sublayer,
                                     std::uint64_t owner) {
  std::lock_guard lock(mutex_);
  if (transaction_owner_ != session) return wfp::kErrorNoTransactionInProgress;
  // Keys are unique across both parts, not just within the one the new object goes to.
  if (index_of_key(persistent_.sublayers, sublayer.key) ||
      index_of_key(dynamic_.sublayers, sublayer.key)) {
    return wfp::kErrorAlreadyExists;
  }
  const bool persistent = owner == kPersistentOwner;
  if (persistent) note_persistent_change_locked();
  FilterState& part = persistent ? persistent_ : dynamic_;
  part.sublayers.push_back({sublayer, owner});
  // The position is taken after the push, hence the minus one; add_filter logs before its push and
  // uses the plain size.
  undo_.push_back({Undo::Kind::kRemoveSublayer, persistent, part.sublayers.size() - 1, std::nullopt,
                   std::nullopt, next_id_});
  return kErrorSuccess;
}

Win32Error FilterStore::delete_sublayer(std::uint64_t session, const common::Uuid& key) {
  std::lock_guard lock(mutex_);
  if (transaction_owner_ != session) return wfp::kErrorNoTransactionInProgress;
  auto index = index_of_key(persistent_.sublayers, key);
  const bool persistent = index.has_value();
  if (!index) index = index_of_key(dynamic_.sublayers, key);
  if (!index) return wfp::kErrorSublayerNotFound;
  // Filters of both parts are checked, since a dynamic filter may name a persistent sublayer.
  auto names_it = [&](const StoredFilter& f) { return f.description.sublayer == key; };
  if (std::any_of(persistent_.filters.begin(), persistent_.filters.end(), names_it) ||
      std::any_of(dynamic_.filters.begin(), dynamic_.filters.end(), names_it)) {
    return wfp::kErrorInUse;
  }
  if (persistent) note_persistent_change_locked();
  FilterState& part = persistent ? persistent_ : dynamic_;
  const auto at = part.sublayers.begin() + static_cast<std::ptrdiff_t>(*index);
  // Copies the object and its position into the log before the erase, which invalidates the
  // iterator.
  undo_.push_back({Undo::Kind::kRestoreSublayer, persistent, *index, *at, std::nullopt, next_id_});
  part.sublayers.erase(at);
  return kErrorSuccess;
}

SysResult<std::uint64_t> FilterStore::add_filter(std::uint64_t session,
                                                 const FilterDescription& filter,
                                                 std::uint64_t owner) {
  std::lock_guard lock(mutex_);
  if (transaction_owner_ != session) return Win32Failure{wfp::kErrorNoTransactionInProgress};
  if (index_of_key(persistent_.filters, filter.key) || index_of_key(dynamic_.filters, filter.key)) {
    return Win32Failure{wfp::kErrorAlreadyExists};
  }
  if (!index_of_key(persistent_.sublayers, filter.sublayer) &&
      !index_of_key(dynamic_.sublayers, filter.sublayer)) {
    return Win32Failure{wfp::kErrorSublayerNotFound};
  }
  const bool persistent = owner == kPersistentOwner;
  if (persistent) note_persistent_change_locked();
  FilterState& part = persistent ? persistent_ : dynamic_;
  // Logged before the counter moves. With three filters held and next_id_ at 9, the entry stores
  // position 3 and counter 9, the filter gets identifier 9 and the counter becomes 10; an undo
  // brings back 9.
  undo_.push_back({Undo::Kind::kRemoveFilter, persistent, part.filters.size(), std::nullopt,
                   std::nullopt, next_id_});
  const std::uint64_t id = next_id_++;
  part.filters.push_back({filter, id, owner});
  return id;
}

template <class Match>
Win32Error FilterStore::delete_filter_where(std::uint64_t session, Match match) {
  std::lock_guard lock(mutex_);
  if (transaction_owner_ != session) return wfp::kErrorNoTransactionInProgress;
  // Searches the persistent part first and removes only the first match; the dynamic part is
  // reached when the persistent one has none.
  for (bool persistent : {true, false}) {
    FilterState& part = persistent ? persistent_ : dynamic_;
    const auto it = std::find_if(part.filters.begin(), part.filters.end(), match);
    if (it == part.filters.end()) continue;
    if (persistent) note_persistent_change_locked();
    undo_.push_back({Undo::Kind::kRestoreFilter, persistent,
                     static_cast<std::size_t>(it - part.filters.begin()), std::nullopt, *it,
                     next_id_});
    part.filters.erase(it);
    return kErrorSuccess;
  }
  return wfp::kErrorFilterNotFound;
}

// Reads the objects in place, uncommitted changes included. StoreSession calls it only while its
// own transaction is open.
bool FilterStore::has_filter_in_transaction(const common::Uuid& key) {
  std::lock_guard lock(mutex_);
  return index_of_key(persistent_.filters, key) || index_of_key(dynamic_.filters, key);
}

// Ends the transaction in memory, keeping its changes or taking them back. The undo must precede
// the removal of closed sessions' objects: dropping those first would shift positions in dynamic_
// and the log would hit the wrong entries. The caller wakes a waiter afterwards.
void FilterStore::finish_transaction_locked(bool keep) {
  if (!keep) {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      apply_undo(*it, persistent_, dynamic_, next_id_);
    }
  }
  undo_.clear();
  begun_objects_.reset();
  // Objects of a dynamic session that closed while the transaction ran go now.
  for (std::uint64_t closed : closed_during_transaction_) state_drop_owner(dynamic_, closed);
  closed_during_transaction_.clear();
  transaction_owner_ = 0;
}

Win32Error FilterStore::commit(std::uint64_t session) {
  std::unique_lock lock(mutex_);
  if (transaction_owner_ != session) return wfp::kErrorNoTransactionInProgress;
  bool written = true;
  // A transaction that changed only objects of dynamic sessions leaves the file as it was (the
  // identifier counter it moved lives on in the store object; dynamic objects end with it).
  if (begun_objects_) {
    FilterState persistent = persistent_;
    persistent.next_id = next_id_;
    std::string text = serialize_persistent(persistent);
    // The identifier counter is left out of the comparison, so adding a filter and deleting it
    // again in one transaction does not rewrite the file.
    if (*begun_objects_ != persistent_objects(text)) {
      // The engine's folder is the service account's alone; nothing below its parent is
      // followed through a link.
      const auto folder = file_.parent_path();
      // The write comes before the transaction is finished, so a failure can still be undone in
      // memory. The folder is ensured first, as the first commit may find none.
      written =
          ensure_owned_folder(folder.parent_path(), folder, 0700).ok() &&
          write_atomic(file_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
              .ok();
      if (written) {
        // Remembers the written text as the last one read, so the next refresh finds equal bytes
        // and does not parse this store's own output.
        file_read_ = true;
        file_missing_ = false;
        file_text_ = std::move(text);
      }
    }
  }
  // Only a transaction that changed dynamic objects (or saw a dynamic session close) changes
  // what is published.
  const bool dynamic_changed =
      !closed_during_transaction_.empty() ||
      std::any_of(undo_.begin(), undo_.end(), [](const Undo& u) { return !u.persistent; });
  // Clears the undo log and the list of closed sessions, which is why dynamic_changed is worked
  // out before it.
  finish_transaction_locked(written);
  if (dynamic_changed) publish_dynamic_locked();
  // Unlocking first lets the woken thread take the mutex right away. Waking one is enough, as only
  // one transaction can run.
  lock.unlock();
  released_.notify_one();
  return written ? kErrorSuccess : kErrorAccessDenied;
}

void FilterStore::end(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (transaction_owner_ != session) return;
    // An abort takes its own changes back; only sessions that closed meanwhile change what is
    // published.
    const bool closed = !closed_during_transaction_.empty();
    finish_transaction_locked(false);
    if (closed) publish_dynamic_locked();
  }
  released_.notify_one();
}

void FilterStore::close(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  open_dynamic_.erase(session);
  // The log of a running transaction holds positions in dynamic_, so nothing may be removed from
  // it now; finish_transaction_locked does it later. A persistent session's id may be queued too,
  // but matches no object, as its objects carry owner 0.
  if (transaction_owner_ != 0) {
    closed_during_transaction_.push_back(session);
  } else {
    const std::size_t before = dynamic_.filters.size();
    state_drop_owner(dynamic_, session);
    // Only filters are published, so a session that held just sublayers causes no file work.
    if (dynamic_.filters.size() != before) publish_dynamic_locked();
  }
}

// Works by difference: with 4 and 6 published and filters 6 and 9 held, the file of 4 is removed,
// that of 6 is left alone and that of 9 is written. A filter does not change under its identifier,
// so an existing file needs no rewrite.
void FilterStore::publish_dynamic_locked() {
  const auto folder = dynamic_view_folder(file_);
  std::vector<std::uint64_t> current;
  current.reserve(dynamic_.filters.size());
  for (const auto& f : dynamic_.filters) current.push_back(f.id);
  // The binary search below needs sorted identifiers, and an undone deletion or a later one gives
  // no promise the loop could rely on.
  std::sort(current.begin(), current.end());
  for (auto it = published_.begin(); it != published_.end();) {
    if (std::binary_search(current.begin(), current.end(), *it)) {
      ++it;
    } else if (remove_file(folder / published_file_name(*it)).ok()) {
      it = published_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& f : dynamic_.filters) {
    if (published_.contains(f.id)) continue;
    // The folder is checked once per store object, and again after a write failed.
    if (!dynamic_folder_ready_) {
      // The store's folder comes first, because the dynamic folder lies inside it.
      if (!ensure_owned_folder(file_.parent_path().parent_path(), file_.parent_path(), 0700).ok() ||
          !ensure_owned_folder(file_.parent_path(), folder, 0700).ok()) {
        // Filters not yet written stay out of published_, so the next publication tries them
        // again.
        return;
      }
      dynamic_folder_ready_ = true;
    }
    // One filter per file means adding or removing a filter touches no other file.
    FilterState one;
    one.filters.push_back(f);
    if (write_volatile(folder / published_file_name(f.id), serialize_dynamic(one))) {
      published_.insert(f.id);
    } else {
      dynamic_folder_ready_ = false;
    }
  }
}

}  // namespace ovrim::platform::linux_impl
