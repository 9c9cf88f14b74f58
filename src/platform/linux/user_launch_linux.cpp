/*
 * Starts programs as a chosen user or as the present one, and supplies the tokens and environments
 * for it. A token carries a uid taken from the session table; groups and account details are
 * looked up only when a process or environment is built from it. Both start functions go through
 * spawn, which forks, lets the child take the identity and exec, and learns over a pipe whether
 * that worked. The handle it returns holds a pidfd and the process id.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/account_sid.hpp"
#include "platform/linux/child_start.hpp"
#include "platform/linux/errno_win32.hpp"
#include "platform/linux/service_layout.hpp"
#include "platform/linux/session_table.hpp"
#include "platform/linux/user_token_native.hpp"
#include "platform/user_launch.hpp"

namespace ovrim::platform {

// The special members are defined here, where Native is a complete type, because the unique_ptr
// needs that to destroy it.
UserToken::UserToken() = default;
UserToken::UserToken(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserToken::UserToken(UserToken&&) noexcept = default;
UserToken& UserToken::operator=(UserToken&&) noexcept = default;
UserToken::~UserToken() = default;

UserEnvironment::UserEnvironment() = default;
UserEnvironment::UserEnvironment(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserEnvironment::UserEnvironment(UserEnvironment&&) noexcept = default;
UserEnvironment& UserEnvironment::operator=(UserEnvironment&&) noexcept = default;
UserEnvironment::~UserEnvironment() = default;

namespace {

using linux_impl::begin_clean_child;
using linux_impl::fail_child;
using linux_impl::Identity;
using linux_impl::identity_of;
using linux_impl::take_identity;
using linux_impl::win32_error_from_errno;

struct Account {
  std::string name;
  std::string home = "/";
  std::string shell = "/bin/sh";
  gid_t gid = 0;
  // True only if the password database has an entry; otherwise identity_of skips the group lookup.
  bool known = false;
};

Account account_of(uid_t uid) {
  // The fallback for a uid without an entry: 4101 gets the name "uid4101", the home "/" and the
  // group 4101.
  Account account{"uid" + std::to_string(uid), "/", "/bin/sh", static_cast<gid_t>(uid), false};
  // sysconf may give -1 when it has no size to suggest, hence the fixed fallback.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is reported as success with a null result, so both have to be tested. The
  // strings point into `buffer` and are copied before it goes away.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    account = {found->pw_name, found->pw_dir, found->pw_shell, found->pw_gid, true};
  }
  return account;
}

// In the child: only calls that are safe after fork.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* folder, const Identity* identity, int error_fd) {
  begin_clean_child();
  bool ok = true;
  // The identity is taken before chdir, so the folder is entered with the rights of the target
  // user.
  if (identity != nullptr) ok = take_identity(*identity);
  // execve returns only on failure, so each way of not starting the program ends in fail_child.
  if (ok && ::chdir(folder) == 0) ::execve(program, argv, envp);
  fail_child(error_fd);
}

SysResult<ProcessHandle> spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               std::vector<std::string> environment,
                               const std::filesystem::path& folder, const Identity* identity) {
  // By convention the first argument is the program's own path.
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  // Texts and pointer arrays are made before the fork. Allocating in the child could deadlock on a
  // heap lock that another thread held at that moment.
  const auto argv = linux_impl::c_string_pointers(argv_texts);
  const auto envp = linux_impl::c_string_pointers(environment);
  const std::string program_text = program.string();
  const std::string folder_text = folder.string();
  int error_pipe[2];
  // With O_CLOEXEC a successful execve closes the child's write end, so the parent sees end of
  // file instead of an error number.
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Win32Failure{win32_error_from_errno(errno)};
  const pid_t child = ::fork();
  if (child == 0) {
    exec_child(program_text.c_str(), argv.data(), envp.data(), folder_text.c_str(), identity,
               error_pipe[1]);
  }
  ::close(error_pipe[1]);
  if (child < 0) {
    ::close(error_pipe[0]);
    return Win32Failure{win32_error_from_errno(errno)};
  }
  int exec_error = 0;
  ssize_t n;
  // Waits until the child has either started the program or reported a failure. The parent's own
  // write end must be closed by now, or end of file would never come.
  do {
    n = ::read(error_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  // A whole int means the program did not start; the child is then collected so that it does not
  // stay behind as a zombie.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    ::waitpid(child, nullptr, 0);
    return Win32Failure{win32_error_from_errno(exec_error)};
  }
  // The child is this process's own and not yet collected, so its id cannot have been reused.
  const long fd = ::syscall(SYS_pidfd_open, child, 0);
  if (fd < 0) return Win32Failure{win32_error_from_errno(errno)};
  return ProcessHandle(static_cast<std::intptr_t>(fd), static_cast<std::uint32_t>(child));
}

}  // namespace

namespace linux_impl {

Identity identity_of(uid_t uid) {
  const Account account = account_of(uid);
  // The primary group serves as the only group unless the lookup below finds more.
  Identity identity{uid, account.gid, {account.gid}};
  if (account.known) {
    // 64 is a first guess. If the user is in more groups, say 70, getgrouplist fails and sets
    // count to 70, and the second call has room for them.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
    }
    // Cuts off the unused entries. They are 0, the group id of root, and would otherwise be
    // granted to the child.
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    if (!groups.empty()) identity.groups = std::move(groups);
  }
  return identity;
}

bool take_identity(const Identity& identity) {
  // The order matters: once setuid has given up root, the groups can no longer be changed. The
  // chain stops at the first failure, and the child then does not run the program.
  return ::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
         ::setgid(identity.gid) == 0 && ::setuid(identity.uid) == 0;
}

}  // namespace linux_impl

SysResult<UserToken> session_user_token(std::uint32_t session) {
  // A session that is not in the table yields kErrorNoToken.
  const auto line = linux_impl::find_session(linux_impl::read_session_table(), session);
  if (!line) return Win32Failure{kErrorNoToken};
  return UserToken(std::make_unique<UserToken::Native>(UserToken::Native{line->uid}));
}

common::Result<std::u16string> token_user_sid(const UserToken& token) {
  const std::string text = linux_impl::sid_text_for_uid(token.native().uid);
  // Widening each char to one UTF-16 unit is correct only for ASCII, which the text form of a SID
  // is.
  return std::u16string(text.begin(), text.end());
}

// The first active line in table order decides, even if several sessions are active.
std::optional<UserToken> open_shell_token() {
  for (const auto& line : linux_impl::read_session_table()) {
    if (line.active)
      return UserToken(std::make_unique<UserToken::Native>(UserToken::Native{line.uid}));
  }
  return std::nullopt;
}

std::optional<UserToken> open_linked_token() { return std::nullopt; }

SysResult<UserToken> duplicate_primary_token(const UserToken& token) {
  // The new token owns its own copy of the native data, so either one may be destroyed first.
  return UserToken(std::make_unique<UserToken::Native>(token.native()));
}

SysResult<UserEnvironment> create_user_environment(const UserToken& token) {
  const Account account = account_of(token.native().uid);
  auto native = std::make_unique<UserEnvironment::Native>();
  // Built from scratch rather than inherited, so variables of the calling process do not reach the
  // user's program.
  native->entries = {"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name,
                     "SHELL=" + account.shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
  // The one setting handed on, so that the started program can find the same root folder.
  if (const auto root = linux_impl::machine_root()) {
    native->entries.push_back("OVRIM_ROOT=" + root->string());
  }
  return UserEnvironment(std::move(native));
}

// The unnamed last parameter has no effect here.
SysResult<ProcessHandle> start_process_as_user(const UserToken& token,
                                               const UserEnvironment& environment,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const std::filesystem::path& working_folder, bool) {
  // Resolved before spawn forks, because password and group lookups must not run in the child.
  const Identity identity = identity_of(token.native().uid);
  return spawn(program, arguments, environment.native().entries, working_folder, &identity);
}

SysResult<ProcessHandle> start_process_hidden(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  // A null identity makes the child keep the user and groups of this process.
  return spawn(program, arguments, std::move(environment), working_folder, nullptr);
}

}  // namespace ovrim::platform
