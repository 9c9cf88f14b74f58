/*
 * Carries one connect from the request to a running session, or to the word that explains why
 * there is none. The request is checked and planned first, then each planned kind is paired with
 * the uplinks that reach its server, and the resulting candidates go to a scheduler. The loop
 * starts one candidate at a time, and each failure decides whether to go on, drop that adapter
 * kind or end the connect. Candidates ties a scheduled path back to its uplink, while Loop carries
 * what earlier failures taught. The routing folder must exist before the entries are built,
 * because the NT check reads the handshake clock from it.
 */
#include "connection/attempts/engine_attempts.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/candidates/attempt_scheduler.hpp"
#include "connection/config/attempt_config.hpp"
#include "connection/config/gateway_identity.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/config/profile_checks.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
// How far the handshake clock may lie ahead of the system clock for the NT adapter.
constexpr std::uint64_t kNtClockSlackSeconds = 2;

// One planned attempt: its kind and the configuration it is checked with.
struct AttemptEntry {
  // May differ from the kind the config was built with, as it does for WireGuard NT, so take the
  // adapter from here and never from the config.
  AdapterKind kind;
  AttemptConfig config;
};

// The scheduler works on `list`; `uplinks` holds the matching uplink under the same path, and
// attempt_loop takes it out when that path is tried.
struct Candidates {
  std::vector<AttemptEntry> entries;
  std::vector<PathCandidate> list;
  std::map<Path, Uplink, PathLess> uplinks;
};

common::Error fail(std::string_view code) { return common::make_error(code, "attempts"); }

// The checks before anything is planned: the mode, the profiles, the leases. Gives whether VLESS
// is usable.
common::Result<bool> check_request(const AttemptRequest& request, std::uint64_t now) {
  const auto mode = request.protocol_mode;
  if (mode != "auto" && mode != "wireguard" && mode != "vless") return fail(kInvalidConfiguration);
  if (auto checked = validate_wireguard_profile(request.profile); !checked) {
    return std::move(checked).error();
  }
  // Decoded just to prove the key is well formed; the decoded bytes are dropped and later steps
  // use the text again.
  if (auto key = decode_key32(request.private_key); !key) return std::move(key).error();
  // A VLESS profile that is present must be valid in every mode, so a malformed one fails even a
  // "wireguard" connect.
  if (request.vless) {
    if (auto checked = validate_vless_profile(*request.vless); !checked) {
      return std::move(checked).error();
    }
  }
  // A lease that ends exactly now has expired: with now at 1000, a lease of 1000 is unusable and
  // one of 1001 is usable.
  const bool vless_usable = request.vless && request.vless->lease_expires_at > now;
  // In "vless" mode the VLESS lease alone decides. In the other modes the WireGuard lease must be
  // live, and an expired VLESS lease merely yields false.
  if (mode == "vless") {
    if (!request.vless) return fail("vlessUnavailable");
    if (!vless_usable) return fail("expired");
  } else if (request.profile.lease_expires_at <= now) {
    return fail("expired");
  }
  return vless_usable;
}

// The plan serves as a set of kinds; the order of the entries is the order of the blocks below.
// Each kind gets at most one entry. A kind that fails its conditions is left out silently instead
// of failing the connect.
std::vector<AttemptEntry> attempt_entries(const AttemptRequest& request,
                                          const std::vector<AdapterKind>& plan,
                                          const ServicePaths& paths, bool vless_usable,
                                          std::uint64_t now) {
  const auto planned = [&](AdapterKind kind) {
    return std::find(plan.begin(), plan.end(), kind) != plan.end();
  };
  const auto key = [&] { return common::SecretString(request.private_key); };
  std::vector<AttemptEntry> entries;
  for (auto kind : {AdapterKind::wireGuardUserspace, AdapterKind::wireGuardGo}) {
    if (planned(kind)) {
      entries.push_back({kind, AttemptConfig::wireguard(kind, request.profile, key())});
    }
  }
  if (planned(AdapterKind::wireGuardNt) && !request.protection_active &&
      nt_clock_allows(request, paths.routing_folder, now)) {
    // The NT configuration itself is built by the back-end start; the entry is checked as the
    // engine's own WireGuard.
    entries.push_back(
        {AdapterKind::wireGuardNt,
         AttemptConfig::wireguard(AdapterKind::wireGuardUserspace, request.profile, key())});
  }
  // vless_usable is true only when request.vless is set, which makes the dereference below valid.
  if (planned(AdapterKind::vlessReality) && vless_usable) {
    entries.push_back(
        {AdapterKind::vlessReality, AttemptConfig::vless_reality(request.profile, *request.vless)});
  }
  return entries;
}

// Every entry's candidate paths, one per uplink that reaches its server.
common::Status build_candidates(Candidates& out, const AttemptServices& services) {
  // An invalid entry fails the whole build, even when earlier entries already gave paths. A server
  // without a route is milder: "networkUnavailable" skips that entry, and any other route error
  // ends the build.
  for (const auto& entry : out.entries) {
    if (auto valid = validate_attempt(entry.config); !valid) return valid;
    auto gateway = gateway_context(entry.config);
    if (!gateway) return std::move(gateway).error();
    auto server = attempt_server_address(entry.config);
    if (!server) return std::move(server).error();
    auto uplinks = services.uplink_route(*server);
    if (!uplinks) {
      if (uplinks.code() == "networkUnavailable") continue;
      return std::move(uplinks).error();
    }
    for (auto& uplink : *uplinks) {
      Path path{entry.kind, *gateway, uplink.network};
      // Has to precede the next line, which moves both the path and the uplink away.
      out.list.push_back({path, uplink.route_metric, uplink.best_interface, uplink.prefix_length});
      out.uplinks.insert_or_assign(std::move(path), std::move(uplink));
    }
  }
  return {};
}

// The state of the loop over the scheduler.
struct Loop {
  AttemptScheduler scheduler;
  // Candidates of other kinds that were set aside while VLESS goes first, kept in the scheduler's
  // order.
  std::deque<PathCandidate> deferred;
  std::uint8_t attempt = 0;
  bool wireguard_failed = false;
  bool vless_first = false;
  // The word reported when the candidates run out; the initial value covers a connect in which
  // nothing could be tried.
  std::string last_failure = "networkUnavailable";
};

// Takes the next candidate, putting VLESS first when asked. If the scheduler would give WireGuard
// A, VLESS B, WireGuard C, the first call defers A and returns B. The second defers C, finds the
// scheduler dry, clears the flag and returns A from the front of the queue; the third returns C.
std::optional<PathCandidate> pick(Loop& loop, const common::Clock& clock) {
  if (loop.vless_first) {
    while (auto next = next_candidate(loop.scheduler, clock)) {
      if (next->path.adapter == AdapterKind::vlessReality) return next;
      loop.deferred.push_back(std::move(*next));
    }
    loop.vless_first = false;
  }
  if (auto next = next_candidate(loop.scheduler, clock)) return next;
  if (loop.deferred.empty()) return std::nullopt;
  auto front = std::move(loop.deferred.front());
  loop.deferred.pop_front();
  return front;
}

enum class FailureClass { kContinue, kExclude, kStop };

// Any word not listed stops the connect, so a new failure that should allow another candidate has
// to be added here.
FailureClass classify(std::string_view code) {
  if (code == "networkUnavailable" || code == "dnsUnavailable") return FailureClass::kContinue;
  if (code == "adapterUnavailable" || code == "unsupportedBackend") return FailureClass::kExclude;
  return FailureClass::kStop;
}

// A missing VLESS profile gives 0, which the caller's comparison with the current time treats as
// expired.
std::uint64_t lease_of(const AttemptRequest& request, AdapterKind kind) {
  if (kind == AdapterKind::vlessReality) return request.vless ? request.vless->lease_expires_at : 0;
  return request.profile.lease_expires_at;
}

// Learns from a failed attempt; gives the word that ends the connect, if it ends.
std::optional<std::string> absorb_failure(Loop& loop, const AttemptRequest& request,
                                          const PathCandidate& candidate, std::string code) {
  const auto kind = candidate.path.adapter;
  if (kind != AdapterKind::vlessReality) {
    loop.wireguard_failed = true;
    // When DNS fails over WireGuard in "auto" mode, the remaining WireGuard paths are put behind
    // VLESS, provided a VLESS candidate is left to try.
    if (code == "dnsUnavailable" && request.protocol_mode == "auto" &&
        vless_candidate_left(loop.scheduler)) {
      loop.vless_first = true;
    }
  }
  loop.last_failure = code;
  switch (classify(code)) {
    case FailureClass::kContinue:
      return std::nullopt;
    case FailureClass::kExclude:
      // Rules out just this kind: an NT adapter that cannot be made leaves the other WireGuard
      // kinds in play.
      loop.scheduler.excluded_kinds.insert(kind);
      return std::nullopt;
    case FailureClass::kStop:
      break;
  }
  loop.scheduler.stopped = true;
  return code;
}

asio::awaitable<common::Result<EngineSession>> attempt_loop(Loop& loop, Candidates& candidates,
                                                            const AttemptRequest& request,
                                                            const ServicePaths& paths,
                                                            const AttemptServices& services,
                                                            std::vector<Success> remembered) {
  const auto& clock = *services.clock;
  for (;;) {
    auto candidate = pick(loop, clock);
    if (!candidate) co_return fail(loop.last_failure);
    // Asked again before every start, since a cancel may have come while the previous attempt was
    // awaited.
    if (auto word = services.token_check()) co_return fail(*word);
    const auto kind = candidate->path.adapter;
    // Extracting hands the uplink to this round's node handle, which keeps it alive across the
    // awaited start below.
    auto uplink = candidates.uplinks.extract(candidate->path);
    const bool has_entry = std::any_of(candidates.entries.begin(), candidates.entries.end(),
                                       [kind](const auto& e) { return e.kind == kind; });
    if (uplink.empty() || !has_entry) co_return fail(kInvalidConfiguration);
    // The lease is compared with a fresh time because earlier attempts may have used up what was
    // left of it. Expiry here ends the connect instead of moving on to another candidate.
    if (lease_of(request, kind) <= common::unix_now(clock)) co_return fail("expired");
    if (kind == AdapterKind::vlessReality && loop.wireguard_failed && services.set_fallback_stage) {
      services.set_fallback_stage();
    }
    // The fast probe limits apply only while a VLESS candidate remains to fall back on; otherwise
    // the attempt gets the default limits.
    const bool fast = request.protocol_mode == "auto" && kind != AdapterKind::vlessReality &&
                      vless_candidate_left(loop.scheduler);
    ++loop.attempt;
    journal::BackendContext backend{std::string(backend_name(kind)), loop.attempt};
    BackendStart start{uplink.mapped(), request, paths,
                       candidate->path, backend, fast ? kFastCoreProbe : kDefaultCoreProbe};
    auto started = co_await services.start_backend(start);
    if (started) {
      record_successful_path(paths.routing_folder / std::string(kSuccessfulPathsFile), remembered,
                             candidate->path, common::unix_now(clock));
      co_return std::move(started);
    }
    // absorb_failure decides only whether to end; the error returned is the start's own.
    if (absorb_failure(loop, request, *candidate, started.code())) {
      co_return std::move(started).error();
    }
  }
}

}  // namespace

// Fills in just the two folder hooks, and only when they are empty. The clock, token_check,
// uplink_route and start_backend get no default and must be set by the caller, whereas
// set_fallback_stage may stay empty.
AttemptServices with_system_defaults(AttemptServices services) {
  if (!services.create_protected_directory) {
    services.create_protected_directory = platform::create_protected_directory;
  }
  if (!services.verify_protected_path) {
    services.verify_protected_path = platform::verify_protected_path;
  }
  return services;
}

// Compares whole seconds, taking the later of the profile's seed and the stored clock as the
// floor. With a seed of 1005 and a stored clock of 1003 the floor is 1005, so a now of 1003 passes
// and 1002 does not.
bool nt_clock_allows(const AttemptRequest& request, const std::filesystem::path& routing_folder,
                     std::uint64_t now) {
  const auto clock =
      read_handshake_clock(handshake_clock_path(routing_folder, request.private_key)) /
      kNanosecondsPerSecond;
  const auto floor =
      request.profile.handshake_seed ? std::max(*request.profile.handshake_seed, clock) : clock;
  // now + 2 >= floor, without overflow.
  return floor <= kNtClockSlackSeconds || now >= floor - kNtClockSlackSeconds;
}

asio::awaitable<common::Result<EngineSession>> run_engine_attempts(const AttemptRequest& request,
                                                                   const ServicePaths& paths,
                                                                   AttemptServices services) {
  services = with_system_defaults(std::move(services));
  // Comes before any check or file access, so a connect that is already cancelled leaves the disk
  // untouched.
  if (auto word = services.token_check()) co_return fail(*word);
  auto now = common::unix_now(*services.clock);
  auto vless_usable = check_request(request, now);
  if (!vless_usable) co_return std::move(vless_usable).error();
  const std::vector<AdapterKind> supported(kSupportedWireGuardKinds.begin(),
                                           kSupportedWireGuardKinds.end());
  auto plan = plan_attempts(request.protocol_mode, supported, *vless_usable);
  if (!plan) co_return std::move(plan).error();
  // Must run before attempt_entries and load_successful_paths, which both read files in this
  // folder.
  if (auto made = services.create_protected_directory(paths.routing_folder); !made) {
    co_return std::move(made).error();
  }
  Candidates candidates;
  candidates.entries = attempt_entries(request, *plan, paths, *vless_usable, now);
  if (auto built = build_candidates(candidates, services); !built) {
    co_return std::move(built).error();
  }
  auto remembered = load_successful_paths(paths.routing_folder / std::string(kSuccessfulPathsFile),
                                          services.verify_protected_path);
  Loop loop;
  // Built while `remembered` is still intact; the vector is moved into the loop afterwards, where
  // a success is recorded against it.
  loop.scheduler =
      build_attempt_scheduler(candidates.list, remembered, common::unix_now(*services.clock));
  co_return co_await attempt_loop(loop, candidates, request, paths, services,
                                  std::move(remembered));
}

}  // namespace ovrim::connection
