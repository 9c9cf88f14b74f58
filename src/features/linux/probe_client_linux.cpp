// The probes' HTTP client on libcurl: one easy handle per request, the family forced and the
// local address its unspecified one, no proxy (the proxy variables included), no redirects,
// HTTPS only; the body read piece by piece until the cap.

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "features/probe_client.hpp"
#include "platform/http/http_transport.hpp"

namespace ovrim::features {
namespace {

// Takes a long because that is how libcurl reports the system error. Values outside the list, 0
// for "no error" included, give nothing, and failure_of then adds no cause.
std::optional<IoErrorKind> io_kind(long error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::kConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::kConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::kConnectionAborted;
    case EHOSTUNREACH:
      return IoErrorKind::kHostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::kNetworkUnreachable;
    case EADDRNOTAVAIL:
      return IoErrorKind::kAddrNotAvailable;
    case ETIMEDOUT:
      return IoErrorKind::kTimedOut;
    default:
      return std::nullopt;
  }
}

// Failures to reach the server or agree on TLS, before any HTTP exchange. CURLE_INTERFACE_FAILED
// belongs here because each request sets a local address. A timeout is not listed: one during the
// handshake gets stage kOther with timed_out set.
bool connect_failure(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
         rc == CURLE_INTERFACE_FAILED;
}

// What the two callbacks share with request(), which keeps it on its stack for the whole transfer.
// request() fills it by position, so the order of the fields matters.
struct Transfer {
  std::size_t cap = 0;
  std::string body;
  bool capped = false;
  std::shared_ptr<std::atomic<bool>> stop;

  // Keeps at most `cap` bytes. With a cap of 4096 and 3000 bytes held, a piece of 2000 finds room
  // for 1096; the body is then full, capped is set and 0 is returned.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::size_t room = self->cap - self->body.size();
    self->body.append(data, std::min(n, room));
    // libcurl takes any count other than n as a write error, so n is returned even though the data
    // was only copied.
    if (self->body.size() < self->cap) return n;
    self->capped = true;
    return 0;  // the cap is reached: end the transfer here
  }
  // A non-zero result aborts the transfer. The flag is seen only at libcurl's next progress call,
  // not the moment it is set; without a flag nothing is ever aborted here.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    return self->stop && self->stop->load() ? 1 : 0;
  }
};

class CurlProbeClient final : public ProbeClient {
 public:
  explicit CurlProbeClient(ProbeClientOptions options) : options_(std::move(options)) {}

  // Runs one blocking transfer on a fresh handle, so no connection or option carries over between
  // requests. Failures come back inside the exchange, beside whatever status and body had already
  // arrived.
  ProbeExchange request(std::string_view method, const std::string& url,
                        std::size_t body_cap) override {
    ProbeExchange exchange;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    // Owned here rather than in configure() because libcurl keeps the list's pointer without
    // copying it, and the list must last through the transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr,
                                                                        &curl_slist_free_all);
    Transfer transfer{body_cap, {}, false, options_.stop};
    char error_text[CURL_ERROR_SIZE] = {};
    if (!handle || !configure(handle.get(), method, url, transfer, error_text, resolve)) {
      exchange.failure = ProbeFailure{false, ProbeStage::kOther, {{std::nullopt, "setup"}}};
      return exchange;
    }
    const CURLcode rc = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // The code stays 0 when no response head arrived; the empty status is what later tells
    // failure_of that the body stage was not reached.
    if (status > 0) exchange.status = int(status);
    exchange.body = std::move(transfer.body);
    // Stopping at the cap makes libcurl report a write error, which counts as success only when
    // on_body caused it. A body of exactly `cap` bytes takes this path too.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.capped)) return exchange;
    exchange.failure = failure_of(handle.get(), rc, error_text, exchange.status.has_value());
    return exchange;
  }

 private:
  bool configure(CURL* h, std::string_view method, const std::string& url, Transfer& transfer,
                 char* error_text,
                 std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>& resolve) const {
    const bool v4 = options_.family == ProbeFamily::kV4;
    // The chain stops at the first refused option, so a libcurl lacking one fails the request
    // rather than running it with a weaker setup. NOSIGNAL keeps timeouts free of signals, which
    // matters with threads. The "host!" prefix makes libcurl read the value as an address, never
    // as an interface name. The progress callback runs only because NOPROGRESS is 0.
    bool ok =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        // An empty proxy and "no proxy for any host" keep the proxy variables out as well.
        curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_IPRESOLVE, v4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_INTERFACE, v4 ? "host!0.0.0.0" : "host!::") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(kProbeConnectTimeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(kProbeRequestTimeout.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                         options_.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    // Dropping the body is what turns the request into a HEAD; any other method string is sent as
    // a GET.
    if (ok && method == "HEAD") ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    // With no file given, libcurl's default authorities stay in force.
    if (ok && !options_.trust_anchor_file.empty()) {
      ok = curl_easy_setopt(h, CURLOPT_CAINFO, options_.trust_anchor_file.c_str()) == CURLE_OK;
    }
    if (ok && options_.pinned) {
      const auto& pin = *options_.pinned;
      // The entry's fields are separated by colons, so an IPv6 address needs brackets: localhost,
      // 8443 and ::1 give "localhost:8443:[::1]". The URL keeps the name, so the certificate is
      // still checked against localhost.
      const bool v6_address = pin.address.find(':') != std::string::npos;
      const std::string line = pin.host + ":" + std::to_string(pin.port) + ":" +
                               (v6_address ? "[" + pin.address + "]" : pin.address);
      resolve.reset(curl_slist_append(nullptr, line.c_str()));
      ok = resolve && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
    }
    return ok;
  }

  // Lists the causes from general to specific: libcurl's text for the code, its detailed message
  // if it wrote one, then any I/O kind.
  static ProbeFailure failure_of(CURL* h, CURLcode rc, const char* error_text, bool had_head) {
    ProbeFailure failure;
    failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // Once a head has arrived the failure belongs to the body, whatever the code; only without one
    // does the code decide.
    failure.stage = had_head ? ProbeStage::kBody
                             : (connect_failure(rc) ? ProbeStage::kConnect : ProbeStage::kOther);
    failure.causes.push_back({std::nullopt, curl_easy_strerror(rc)});
    // The resolver's failure as the lookup itself words it.
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
      failure.causes.push_back({std::nullopt, "failed to lookup address"});
    if (error_text[0] != '\0') failure.causes.push_back({std::nullopt, error_text});
    // The peer closed too early, with no system error to show for it, so the kind is added by
    // hand.
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE) {
      failure.causes.push_back({IoErrorKind::kUnexpectedEof, {}});
    }
    long os_error = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK) {
      if (auto kind = io_kind(os_error)) failure.causes.push_back({kind, {}});
    }
    return failure;
  }

  ProbeClientOptions options_;
};

}  // namespace

// The transports are prepared before any handle is created. The client creates its handle per
// request, so a handle that cannot be made shows up there as a "setup" failure, not here.
common::Result<std::unique_ptr<ProbeClient>> build_probe_client(const ProbeClientOptions& options) {
  platform::http::prepare_transports();
  return std::unique_ptr<ProbeClient>(std::make_unique<CurlProbeClient>(options));
}

// Blocks for as long as the system resolver takes and sets no limit of its own, so the caller has
// to bound the wait.
common::Result<AddressCounts> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and one IPv4
  // address could count as three.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // On failure there is no list to free, so returning here leaks nothing.
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) {
    return common::make_error("dnsFailed");
  }
  AddressCounts counts;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) ++counts.ipv4;
    if (a->ai_family == AF_INET6) ++counts.ipv6;
  }
  ::freeaddrinfo(found);
  return counts;
}

}  // namespace ovrim::features
