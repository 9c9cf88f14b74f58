#pragma once
// The Linux stand-in of the machine's filtering engine. Persistent objects live in one file
// (replaced atomically at every commit), so a new store object - a restarted service - finds what
// was committed before. Objects of dynamic sessions live in the store object and go when their
// session closes. Changes are made in transactions: a session's changes are visible to others
// only after its commit, and an abort (or a failed commit) discards them. One transaction runs at
// a time; a second one waits up to kTransactionWaitMs and then fails with FWP_E_TIMEOUT. A call
// made outside a transaction runs in a transaction of its own. A transaction changes the objects
// in place and logs how to take each change back, so it never copies the objects held.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/filtering.hpp"
#include "platform/linux/filter_state.hpp"

namespace ovrim::platform::linux_impl {

// One flow as the filters see it. An outbound flow passes the connect layer (where the program and
// its user are known) and the outbound transport layer; an inbound flow the inbound transport
// layer. ICMP type and code travel in the local and remote port fields, as on the platform.
struct Flow {
  bool outbound = true;
  bool ipv6 = false;
  bool loopback = false;
  std::uint8_t protocol = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t local_v4 = 0;   // host byte order
  std::uint32_t remote_v4 = 0;  // host byte order
  std::array<std::uint8_t, 16> remote_v6{};
  std::uint64_t local_interface = 0;  // the interface's LUID
  std::vector<std::uint8_t> app_id;   // as application_id_from_file gives it
  std::string user_sid;               // the SID text of the program's user
};

// Whether the filters of `state` block `flow`, arbitrated as the platform does at each layer the
// flow passes: within each sublayer the matching filter of the highest weight decides; a block
// from any sublayer wins, and a block at any layer blocks the flow.
// Conditions on different fields must all match; conditions on one field match when any does.
bool flow_blocked(const FilterState& state, const Flow& flow);

// Largest store file that is read; a larger one (or anything but a regular file) fails the
// transaction that would read it instead of being read whole.
inline constexpr std::uint64_t kMaxStoreBytes = 16 * 1024 * 1024;

// The store file of the machine root (OVRIM_ROOT); nothing without one.
std::optional<std::filesystem::path> machine_store_file();

// Where each process publishes the filters of its open dynamic sessions, one file per filter
// named "<process id>-<filter id>": the machine enforces them for every program, so a program in
// another process (the routing core checking its connects) must see them too. Files of processes
// that ended are ignored, and removed by the next store object of the machine.
std::filesystem::path dynamic_view_folder(const std::filesystem::path& store_file);

// What the machine enforces as any process sees it: the committed persistent objects and the
// published dynamic filters of running processes. Nothing when the store cannot be read.
std::optional<FilterState> read_enforced_state(const std::filesystem::path& store_file);

class FilterStore : public std::enable_shared_from_this<FilterStore> {
 public:
  static std::shared_ptr<FilterStore> create(std::filesystem::path file);

  std::unique_ptr<FilteringEngine> open_session(SessionKind kind);

  // What is committed (persistent and dynamic objects), as the machine enforces it.
  SysResult<FilterState> committed();
  // flow_blocked over the committed objects; an unreadable store blocks everything.
  bool would_block(const Flow& flow);

  const std::filesystem::path& file() const { return file_; }

 private:
  friend class StoreSession;
  explicit FilterStore(std::filesystem::path file) : file_(std::move(file)) {}

  // How to take back one change of the running transaction.
  struct Undo {
    enum class Kind { kRemoveSublayer, kRemoveFilter, kRestoreSublayer, kRestoreFilter };
    Kind kind;
    bool persistent;    // the part it was made in
    std::size_t index;  // where the object is (remove) or was (restore)
    std::optional<StoredSublayer> sublayer;
    std::optional<StoredFilter> filter;
    std::uint64_t next_id;  // the identifier counter before the change
  };
  static void apply_undo(const Undo& undo, FilterState& persistent, FilterState& dynamic,
                         std::uint64_t& next_id);

  // Brings the persistent part up to date with the file; an unreadable file is an error.
  Win32Error refresh_locked();
  // What was committed last (the running transaction's changes taken back).
  FilterState committed_locked() const;
  void finish_transaction_locked(bool keep);
  // Brings the published files in line with the dynamic filters now committed. A file that could
  // not be written leaves its filter unseen by other processes (they are blocked, not let through);
  // one that could not be removed is tried again at the next publication.
  void publish_dynamic_locked();

  Win32Error begin(std::uint64_t session);
  Win32Error commit(std::uint64_t session);
  void end(std::uint64_t session);
  void close(std::uint64_t session);

  // The operations of the running transaction, applied in place and recorded for undo.
  Win32Error add_sublayer(std::uint64_t session, const SublayerDescription& sublayer,
                          std::uint64_t owner);
  Win32Error delete_sublayer(std::uint64_t session, const common::Uuid& key);
  SysResult<std::uint64_t> add_filter(std::uint64_t session, const FilterDescription& filter,
                                      std::uint64_t owner);
  template <class Match>
  Win32Error delete_filter_where(std::uint64_t session, Match match);
  bool has_filter_in_transaction(const common::Uuid& key);
  void note_persistent_change_locked();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t transaction_owner_ = 0;
  std::uint64_t next_session_ = 1;
  // The file's text the persistent part was read from.
  bool file_read_ = false;
  bool file_missing_ = false;
  std::string file_text_;
  // The objects: persistent ones (as in the file) and those of open dynamic sessions. A running
  // transaction changes them in place; `undo_` takes its changes back on abort or a failed commit.
  FilterState persistent_;
  FilterState dynamic_;
  std::uint64_t next_id_ = 1;
  std::vector<Undo> undo_;
  // The persistent objects as the running transaction found them, once it changed one of them.
  std::optional<std::string> begun_objects_;
  // Dynamic sessions that closed while a transaction ran: their objects go when it ends.
  std::vector<std::uint64_t> closed_during_transaction_;
  std::set<std::uint64_t> open_dynamic_;  // ids of the open dynamic sessions
  std::set<std::uint64_t> published_;     // ids of the dynamic filters with a published file
  bool dynamic_folder_ready_ = false;     // the published filters' folder was checked
};

}  // namespace ovrim::platform::linux_impl
