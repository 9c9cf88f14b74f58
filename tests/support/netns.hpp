#pragma once
// Network namespaces for tests: each one has a unique name, its loopback up, no route to the host
// or beyond, and is removed when its owner goes, also when the test fails. Namespaces that a
// crashed test run left behind are removed by the next run that creates one.
//
// Addresses that look public (a VPN endpoint, public resolvers) belong only inside such
// namespaces.

#include <string>
#include <string_view>
#include <vector>

namespace ovrim::testing {

struct CommandResult {
  int status = -1;     // the exit code, or -1 when the command could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs a program with its arguments (no shell), waits at most `timeout_ms`, then kills it.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms = 20000);

class NetNamespace {
 public:
  // `role` is a short word that shows in the name ("client", "peer").
  explicit NetNamespace(std::string_view role);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // True when the namespace was made (the test runs as root on a kernel with namespaces).
  bool ok() const { return ok_; }

  // "ip -n <name> <args>".
  CommandResult ip(const std::vector<std::string>& args) const;
  // Any program run inside the namespace.
  CommandResult exec(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Puts the calling thread into a namespace for the life of the scope. Threads started inside the
// scope stay in the namespace for their whole life; sockets and devices made in it belong to it.
class NamespaceScope {
 public:
  explicit NamespaceScope(const NetNamespace& ns);
  ~NamespaceScope();
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// A veth pair with one end in each namespace, both ends up; addresses as "a.b.c.d/len" or IPv6.
bool add_veth(const NetNamespace& a, const std::string& a_name,
              const std::vector<std::string>& a_addresses, const NetNamespace& b,
              const std::string& b_name, const std::vector<std::string>& b_addresses);
// A dummy interface, up, holding the addresses (for resolvers, endpoints); where the kernel has no
// dummy driver, one end of a veth pair kept inside the namespace.
bool add_dummy(const NetNamespace& ns, const std::string& name,
               const std::vector<std::string>& addresses);
// Removes namespaces that test runs whose process has ended left behind (run once per process by
// the first NetNamespace).
void remove_stale_namespaces();
// True when a namespace of this name exists.
bool namespace_exists(const std::string& name);

}  // namespace ovrim::testing
