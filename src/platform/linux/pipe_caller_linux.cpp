/*
 * Answers questions about the client at the other end of a connected Unix-domain socket. The
 * constructor takes the peer's process id and uid from the kernel and keeps them in cred_; the
 * client methods answer from that copy. Session lookups read the session table again on each call,
 * so their answers can change while the credentials stay the same.
 */
#include <sys/socket.h>

#include <string>

#include "platform/linux/account_sid.hpp"
#include "platform/linux/session_table.hpp"
#include "platform/pipe_caller.hpp"
#include "platform/session_state.hpp"

namespace ovrim::platform {

namespace {

// Widens byte by byte, which is right only for ASCII such as SID text.
std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// The peer's credentials are read once, when the queries are made for a connected client.
class LinuxCallerQueries final : public PipeCallerQueries {
 public:
  explicit LinuxCallerQueries(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // If the call fails or returns another length, cred_ stays empty and the client queries report
    // no answer or permissionDenied.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
      cred_ = cred;
    }
  }

  // Finds the session through the client's uid, not its process id.
  std::optional<std::uint32_t> client_session_id() override {
    if (!cred_) return std::nullopt;
    const auto line = linux_impl::session_of_uid(linux_impl::read_session_table(), cred_->uid);
    if (!line) return std::nullopt;
    return line->session;
  }

  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t session) override {
    return query_session_connect_state(session);
  }

  std::optional<std::uint32_t> client_process_id() override {
    if (!cred_) return std::nullopt;
    return static_cast<std::uint32_t>(cred_->pid);
  }

  common::Result<std::u16string> client_user_sid() override {
    if (!cred_) return common::make_error("permissionDenied", "peer credentials unreadable");
    return widen(linux_impl::sid_text_for_uid(cred_->uid));
  }

  // Looks up the owner of the given session and does not use the client's credentials, so it works
  // even when cred_ is empty.
  common::Result<std::u16string> session_user_sid(std::uint32_t session) override {
    const auto line = linux_impl::find_session(linux_impl::read_session_table(), session);
    if (!line) return common::make_error("permissionDenied", "no such session");
    return widen(linux_impl::sid_text_for_uid(line->uid));
  }

 private:
  std::optional<ucred> cred_;
};

}  // namespace

std::unique_ptr<PipeCallerQueries> pipe_caller_queries(PipeStream& client) {
  return std::make_unique<LinuxCallerQueries>(client.native_handle());
}

}  // namespace ovrim::platform
