// The HTTP client's transport on Linux: one libcurl easy handle per exchange, so a client can be
// used from several threads without sharing library state.

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/wipe.hpp"
#include "platform/http/http_message.hpp"
#include "platform/http/http_transport.hpp"

namespace ovrim::platform::http {
namespace {

// Sorts libcurl's codes into the client's error words. Several codes share a word, so perform
// returns the raw code beside it; codes not listed become kUnavailable.
std::string_view word_for(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return kTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kNetworkUnavailable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kUntrustedPeer;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return kInvalidResponse;
    default:
      return kUnavailable;
  }
}

// Rounds up, because libcurl takes the low-speed time in whole seconds and treats 0 as no limit:
// 1500 ms gives 2, 1000 ms gives 1, and zero or less also gives 1.
long whole_seconds_up(std::chrono::milliseconds ms) {
  return long((std::max<std::int64_t>(ms.count(), 1) + 999) / 1000);
}

// A timeout of 0 would make libcurl use its default or no limit at all, so a limit that has shrunk
// to nothing is sent as 1 ms.
long at_least_one_ms(std::chrono::milliseconds ms) {
  return long(std::max<std::int64_t>(ms.count(), 1));
}

// The request's header list; its copies of the values are wiped before libcurl frees them.
class HeaderList {
 public:
  // libcurl keeps this pointer and does not copy the list, so the object must live until the
  // transfer ends. It is null while no header has been added.
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      common::secure_wipe(node->data, std::char_traits<char>::length(node->data));
    }
    curl_slist_free_all(list);
  }
  // libcurl sends "Name;" as an empty header and takes "Name:" as "do not send your own".
  bool add(std::string_view name, std::string_view value) {
    common::WipingString line(name.data(), name.size());
    line += value.empty() ? ";" : ": ";
    line.append(value.data(), value.size());
    return append(line);
  }
  bool suppress(std::string_view name) {
    common::WipingString line(name.data(), name.size());
    line += ':';
    return append(line);
  }

 private:
  bool append(common::WipingString& line) {
    // curl_slist_append copies the text and returns null on failure, leaving the old list intact.
    // The result is therefore held apart first, so that the destructor can still wipe and free the
    // earlier nodes.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // Runs before the null check, so the temporary line is wiped on failure too.
    common::secure_wipe(line.data(), line.capacity());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// The connect-to lines "HOST:PORT:ADDRESS:PORT" of a client's test mapping.
class ConnectToList {
 public:
  // A constructor has no result to return, so a failed append sets failed_ and stops; perform asks
  // ok() before it uses the list.
  explicit ConnectToList(const std::vector<ConnectTo>& entries) {
    for (const auto& e : entries) {
      std::string line = e.host + ":" + std::to_string(e.port) + ":" + e.address + ":" +
                         std::to_string(e.address_port);
      curl_slist* grown = curl_slist_append(list_, line.c_str());
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      list_ = grown;
    }
  }
  ~ConnectToList() { curl_slist_free_all(list_); }
  // A copy would hold the same list_ and free it a second time.
  ConnectToList(const ConnectToList&) = delete;
  ConnectToList& operator=(const ConnectToList&) = delete;
  bool ok() const { return !failed_; }
  curl_slist* list() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
  bool failed_ = false;
};

// State of one exchange, reached from libcurl's callbacks.
struct Exchange {
  CURL* handle;
  TransportSink& sink;
  std::vector<ResponseHeader> headers;
  bool head_delivered = false;
  // libcurl can only report that a write failed, so the sink's own error is kept here for perform
  // to return.
  std::optional<common::Error> sink_error;

  common::Status deliver_head() {
    // Set before the sink is called, so that even a refused head is handed over just once.
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    ResponseHead head;
    head.status = int(status);
    head.headers = std::move(headers);
    return sink.on_head(std::move(head));
  }

  // Gets one line per call, without a terminating NUL. The full size is returned even for lines
  // that are not headers, since any other count would make libcurl abort. Lines that arrive after
  // the head was delivered, such as trailers, land in a list that is no longer read.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      self->headers.clear();  // a new answer: an interim one or a redirect came before
    } else if (auto header = parse_header_line(line)) {
      self->headers.push_back(std::move(*header));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    common::Status st;
    // The head waits for the first body bytes because headers alone may belong to an interim
    // answer or a redirect that is followed. By now the list and the status are those of the final
    // one.
    if (!self->head_delivered) st = self->deliver_head();
    if (st) st = self->sink.on_body({reinterpret_cast<const std::uint8_t*>(data), size * count});
    if (st) return size * count;
    self->sink_error = st.error();
    return 0;  // anything short of the whole piece makes libcurl stop with a write error
  }
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(ClientOptions options) : options_(std::move(options)) {}

  HttpStatus perform(const PreparedRequest& prepared, TransportSink& sink) const override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) return common::make_error(kUnavailable, "curl_easy_init");
    // The exchange and both lists stay in this scope until perform returns, because the handle
    // holds pointers to them during the transfer.
    Exchange exchange{handle.get(), sink, {}, false, std::nullopt};
    HeaderList headers;
    ConnectToList connect_to(options_.connect_to);
    std::string url = prepared.url.text();
    if (!connect_to.ok() || !configure(handle.get(), prepared, url, headers, exchange) ||
        (connect_to.list() != nullptr &&
         curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.list()) != CURLE_OK)) {
      return common::make_error(kUnavailable, "curl_easy_setopt");
    }
    CURLcode rc = curl_easy_perform(handle.get());
    // Comes before rc: a refusal by the sink also ends as a write error in rc, which word_for
    // would report as kUnavailable.
    if (exchange.sink_error) return *exchange.sink_error;
    if (rc != CURLE_OK) return {common::make_error(word_for(rc), "curl"), std::int64_t(rc)};
    // An answer without a body, such as one to HEAD or a 204, never reaches on_body, so its head
    // is delivered here.
    if (!exchange.head_delivered) {
      if (auto st = exchange.deliver_head(); !st) return st.error();
    }
    return std::monostate{};
  }

 private:
  bool configure(CURL* h, const PreparedRequest& prepared, const std::string& url,
                 HeaderList& headers, Exchange& exchange) const {
    // The same list governs the first URL and redirects. Unless plain HTTP is allowed, a redirect
    // to http ends with CURLE_UNSUPPORTED_PROTOCOL, which word_for maps to kInvalidRequest.
    const char* schemes = options_.allow_plain_http ? "http,https" : "https";
    // The chain stops at the first option that libcurl rejects, and perform then gives up before
    // connecting. NOSIGNAL keeps timeouts from relying on signals, which do not mix with several
    // threads. The two VERIFY options cover separate checks: the certificate's chain and the host
    // name in it.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L) ==
                  CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    // An empty proxy name makes libcurl ignore the proxy environment variables as well.
    if (ok && options_.proxy == ProxyMode::kNone) {
      ok = curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
    }
    // With no file named, libcurl's default authorities stay in force.
    if (ok && !options_.trust_anchor_file.empty()) {
      ok = curl_easy_setopt(h, CURLOPT_CAINFO, options_.trust_anchor_file.c_str()) == CURLE_OK;
    }
    return ok && set_limits(h, prepared.limits) && set_method(h, prepared.request, headers);
  }

  // An absent limit leaves libcurl's own default in place, which for the total time means none.
  static bool set_limits(CURL* h, const TimeLimits& limits) {
    bool ok = true;
    if (limits.connect) {
      ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, at_least_one_ms(*limits.connect)) ==
                     CURLE_OK;
    }
    if (limits.total) {
      ok =
          ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, at_least_one_ms(*limits.total)) == CURLE_OK;
    }
    if (limits.idle) {
      // Fewer than one byte per second for the whole idle span ends the transfer.
      ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(*limits.idle)) == CURLE_OK;
    }
    return ok;
  }

  static bool set_method(CURL* h, const HttpRequest& request, HeaderList& headers) {
    for (const auto& header : request.headers) {
      if (!headers.add(header.name, header.value.view())) return false;
    }
    const std::string& method = request.method;
    // These three methods send a body even when it is empty, so the server gets a stated length of
    // 0.
    bool sends_body =
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    bool ok = true;
    if (method == "HEAD") {
      // NOBODY also tells libcurl not to wait for a body; changing only the method word to HEAD
      // would leave it waiting for the announced bytes.
      ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (method == "GET" && !sends_body) {
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      // This changes just the word in the request line. POSTFIELDS below makes libcurl act as for
      // a POST, so a PUT, or a GET with a body, needs its own name set here.
      ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    }
    if (ok && sends_body) {
      // A body pointer is always given: without one libcurl would read the body from stdin.
      static const char kEmpty[] = "";
      const void* data = request.body.empty() ? static_cast<const void*>(kEmpty)
                                              : static_cast<const void*>(request.body.data());
      // libcurl does not copy this data, so request.body must outlive the transfer. The explicit
      // size lets the body contain NUL bytes, where libcurl would otherwise measure it as a C
      // string.
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDS, data) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())) ==
               CURLE_OK &&
           headers.suppress("Expect");  // no "100-continue" round trip before the body
    }
    // Comes last because the list can still be null until suppress adds its first entry, and
    // libcurl would have stored that null.
    return ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  }

  ClientOptions options_;
};

// Concurrent first callers wait for one set-up, and all later ones read the same stored result, so
// a failure is not retried.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace

// The result can be dropped here because open_transport reads the stored one again and reports it.
void prepare_transports() { (void)global_init(); }

HttpResult<std::shared_ptr<Transport>> open_transport(const ClientOptions& options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    return {common::make_error(kUnavailable, "curl_global_init"), std::int64_t(rc)};
  }
  // Tests only that the file can be opened, so a wrong path shows up now and not at the first
  // exchange; the contents are not looked at.
  if (!options.trust_anchor_file.empty() && !std::ifstream(options.trust_anchor_file)) {
    return common::make_error(kUnavailable, "trust anchor file");
  }
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(options));
}

}  // namespace ovrim::platform::http
