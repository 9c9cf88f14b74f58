#pragma once
// What a user token and a user environment are in the Linux stand-in (a uid; the environment's
// entries), and the identity a process takes on to run as that user, for the code that starts
// programs as a user.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/user_launch.hpp"

namespace ovrim::platform {

struct UserToken::Native {
  uid_t uid = 0;
};

struct UserEnvironment::Native {
  std::vector<std::string> entries;
};

namespace linux_impl {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The uid with its account's primary group and supplementary groups (the uid as its own group
// when the account database does not know it).
Identity identity_of(uid_t uid);

// In a child after fork: takes on `identity`; false (errno set) when any step fails.
bool take_identity(const Identity& identity);

}  // namespace linux_impl
}  // namespace ovrim::platform
