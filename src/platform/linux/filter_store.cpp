#include "platform/linux/filter_store.hpp"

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
  for (int line = 0; line < 2; ++line) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace

// A session of the store. Between begin and commit it works on its own copy of the store's
// contents; nothing of that copy is visible elsewhere until the commit.
class StoreSession final : public FilteringEngine {
 public:
  StoreSession(std::shared_ptr<FilterStore> store, std::uint64_t id, SessionKind kind)
      : store_(std::move(store)), id_(id), kind_(kind) {}
  ~StoreSession() override {
    abort_transaction();
    store_->close(id_);
  }

  Win32Error begin_transaction() override {
    if (working_) return wfp::kErrorTransactionInProgress;
    FilterState state;
    Win32Error error = store_->begin(id_, state);
    if (error == kErrorSuccess) working_ = std::move(state);
    return error;
  }

  Win32Error commit_transaction() override {
    if (!working_) return wfp::kErrorNoTransactionInProgress;
    Win32Error error = store_->commit(id_, *working_);
    working_.reset();
    return error;
  }

  Win32Error abort_transaction() override {
    if (!working_) return wfp::kErrorNoTransactionInProgress;
    working_.reset();
    store_->end(id_);
    return kErrorSuccess;
  }

  Win32Error add_sublayer(const SublayerDescription& sublayer) override {
    return change([&](FilterState& s) { return state_add_sublayer(s, sublayer, owner()); });
  }
  Win32Error delete_sublayer(const common::Uuid& key) override {
    return change([&](FilterState& s) { return state_delete_sublayer(s, key); });
  }
  SysResult<std::uint64_t> add_filter(const FilterDescription& filter) override {
    std::uint64_t id = 0;
    Win32Error error = change([&](FilterState& s) {
      auto added = state_add_filter(s, filter, owner());
      if (!added) return added.error();
      id = *added;
      return kErrorSuccess;
    });
    if (error != kErrorSuccess) return Win32Failure{error};
    return id;
  }
  Win32Error delete_filter(const common::Uuid& key) override {
    return change([&](FilterState& s) { return state_delete_filter(s, key); });
  }
  Win32Error delete_filter_by_id(std::uint64_t id) override {
    return change([&](FilterState& s) { return state_delete_filter_by_id(s, id); });
  }
  SysResult<bool> has_filter(const common::Uuid& key) override {
    if (working_) return state_has_filter(*working_, key);
    auto state = store_->committed();
    if (!state) return Win32Failure{state.error()};
    return state_has_filter(*state, key);
  }

 private:
  std::uint64_t owner() const { return kind_ == SessionKind::kDynamic ? id_ : kPersistentOwner; }

  // Applies `op` inside the open transaction, or inside one of its own.
  template <class Op>
  Win32Error change(Op op) {
    if (working_) return op(*working_);
    if (Win32Error error = begin_transaction(); error != kErrorSuccess) return error;
    Win32Error error = op(*working_);
    if (error != kErrorSuccess) {
      abort_transaction();
      return error;
    }
    return commit_transaction();
  }

  std::shared_ptr<FilterStore> store_;
  std::uint64_t id_;
  SessionKind kind_;
  std::optional<FilterState> working_;
};

std::shared_ptr<FilterStore> FilterStore::create(std::filesystem::path file) {
  // Replacements cut short by a killed writer leave their temporary files behind; nothing ever
  // renames them into place, so they go before the store is used.
  const auto folder = file.parent_path();
  if (auto names = list_folder_names(folder)) {
    for (const auto& name : *names) {
      if (is_temporary_name(name)) (void)remove_file(folder / name);
    }
  }
  return std::shared_ptr<FilterStore>(new FilterStore(std::move(file)));
}

std::unique_ptr<FilteringEngine> FilterStore::open_session(SessionKind kind) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_session_++;
    if (kind == SessionKind::kDynamic) open_dynamic_.insert(id);
  }
  return std::make_unique<StoreSession>(shared_from_this(), id, kind);
}

SysResult<FilterState> FilterStore::load_locked() {
  // The store is read without following a link and without waiting (a FIFO in its place must not
  // stall the caller), only when it is a regular file, and only up to its size limit.
  FilterState state;
  auto read = read_file_nofollow(file_, kMaxStoreBytes + 1);
  if (read) {
    const auto& attributes = read->attributes;
    if (attributes.is_directory || attributes.is_link || attributes.is_special) {
      return Win32Failure{kErrorAccessDenied};
    }
    if (attributes.size > kMaxStoreBytes || read->bytes.size() > kMaxStoreBytes) {
      return Win32Failure{kErrorGenFailure};
    }
    auto parsed = parse_persistent(read->bytes);
    if (!parsed) return Win32Failure{kErrorGenFailure};
    state = std::move(*parsed);
  } else if (read.code() != kNotFound) {
    return Win32Failure{kErrorAccessDenied};
  }
  for (const auto& s : dynamic_.sublayers) state.sublayers.push_back(s);
  for (const auto& f : dynamic_.filters) state.filters.push_back(f);
  state.next_id = std::max(state.next_id, dynamic_.next_id);
  return state;
}

SysResult<FilterState> FilterStore::committed() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

bool FilterStore::would_block(const Flow& flow) {
  auto state = committed();
  return !state || flow_blocked(*state, flow);
}

Win32Error FilterStore::begin(std::uint64_t session, FilterState& working) {
  std::unique_lock lock(mutex_);
  bool free = released_.wait_for(lock, std::chrono::milliseconds(kTransactionWaitMs),
                                 [&] { return transaction_owner_ == 0; });
  if (!free) return wfp::kErrorTimeout;
  auto state = load_locked();
  if (!state) return state.error();
  begun_text_ = std::string(persistent_objects(serialize_persistent(*state)));
  working = std::move(*state);
  transaction_owner_ = session;
  return kErrorSuccess;
}

Win32Error FilterStore::commit(std::uint64_t session, FilterState& working) {
  std::unique_lock lock(mutex_);
  if (transaction_owner_ != session) return wfp::kErrorNoTransactionInProgress;
  std::string text = serialize_persistent(working);
  // A transaction that changed only objects of dynamic sessions leaves the file as it was (the
  // identifier counter it moved lives on in the store object; dynamic objects end with it).
  bool unchanged = begun_text_ && *begun_text_ == persistent_objects(text);
  bool written = unchanged;
  if (!unchanged) {
    // The engine's folder is the service account's alone; nothing below its parent is followed
    // through a link.
    const auto folder = file_.parent_path();
    written =
        ensure_owned_folder(folder.parent_path(), folder, 0700).ok() &&
        write_atomic(file_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).ok();
  }
  begun_text_.reset();
  Win32Error error = kErrorSuccess;
  if (written) {
    // Objects of a dynamic session that closed while this transaction ran are gone already.
    auto live = [&](std::uint64_t owner) { return open_dynamic_.count(owner) != 0; };
    FilterState dynamic;
    for (const auto& s : working.sublayers) {
      if (live(s.owner)) dynamic.sublayers.push_back(s);
    }
    for (const auto& f : working.filters) {
      if (live(f.owner)) dynamic.filters.push_back(f);
    }
    dynamic.next_id = working.next_id;
    dynamic_ = std::move(dynamic);
  } else {
    error = kErrorAccessDenied;
  }
  transaction_owner_ = 0;
  lock.unlock();
  released_.notify_one();
  return error;
}

void FilterStore::end(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (transaction_owner_ != session) return;
    transaction_owner_ = 0;
  }
  released_.notify_one();
}

void FilterStore::close(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  open_dynamic_.erase(session);
  state_drop_owner(dynamic_, session);
}

}  // namespace ovrim::platform::linux_impl
