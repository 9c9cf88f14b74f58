#pragma once
// The DNS router: answers DNS messages that reached the engine and the engine's own lookups.
//
// For a message it must answer, it first hands the message to the hooks registered in the
// context (before any handling of its own), then refuses messages that do not hold exactly one
// question, and otherwise walks its rules in order. A rule matches when each kind of item it lists
// matches: the name equals one of "domain", a rule set of "rule_set" matches the name, the type is
// one of "query_type". The first matching rule answers with a predefined response code, or sends
// the query to its server; without a match the final server is asked. Answers of servers are
// cached unless the deciding rule disables the cache. A server that fails gives SERVFAIL.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/core/rule_set.hpp"
#include "engine/dns/cache.hpp"
#include "engine/dns/message.hpp"
#include "engine/dns/transport.hpp"
#include "engine/net/system_dialer.hpp"

namespace ovrim::engine::dns {

// Called with every message the router is handed to answer, before it handles it.
using MessageHook = std::function<void(const Message& message)>;
struct DnsHooks {
  std::vector<MessageHook> on_message;
};

class DnsRouter final : public DomainResolver {
 public:
  static Outcome<std::shared_ptr<DnsRouter>> create(Context& ctx, const DnsOptions& options,
                                                    const RuleSetRegistry& rule_sets,
                                                    std::shared_ptr<TransportRegistry> transports,
                                                    std::string default_resolver);

  // Always gives a response to the query.
  asio::awaitable<Message> answer(const Message& query);
  // The same for a message in wire form; nullopt when the bytes are not a DNS query at all.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_wire(
      std::span<const std::uint8_t> wire);

  // The engine's own lookup of a name, through the rules: the A and AAAA addresses, IPv4 first.
  asio::awaitable<Outcome<std::vector<IpAddress>>> lookup(const std::string& name);
  // For outbounds: through the default resolver when one is configured, else `lookup`.
  asio::awaitable<Outcome<std::vector<IpAddress>>> resolve(const std::string& fqdn) override;

  Cache& cache() { return cache_; }

 private:
  struct Rule {
    std::unordered_set<std::string> domains;
    std::vector<std::shared_ptr<RuleSet>> sets;
    std::vector<std::uint16_t> types;
    bool predefined = false;
    std::uint8_t rcode = 0;
    std::string server;
    bool disable_cache = false;
    bool match(const Question& q);
  };
  DnsRouter(Context& ctx, std::size_t cache_capacity);
  asio::awaitable<Message> route(const Message& query);
  asio::awaitable<Message> ask(const std::string& server, const Message& query, bool use_cache);
  asio::awaitable<Outcome<std::vector<IpAddress>>> collect(const std::string& name,
                                                           const std::string& server);

  Context& ctx_;
  std::vector<Rule> rules_;
  std::string final_;
  std::string default_resolver_;
  std::shared_ptr<TransportRegistry> transports_;
  Cache cache_;
};

}  // namespace ovrim::engine::dns
