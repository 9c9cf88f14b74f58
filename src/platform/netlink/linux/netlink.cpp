/*
 * Builds netlink requests, sends them to the kernel and parses the replies. A Request grows as one
 * padded byte vector whose header is completed by finish when Socket sends it. The reply lands in
 * the socket's single receive buffer, and Message, Attributes and Attribute are views into it,
 * valid until the next receive. Each exchange takes a new sequence number, by which request and
 * dump pick out their own replies. Socket functions return 0 or a positive errno value.
 */
#include "platform/netlink/linux/netlink.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ovrim::platform::netlink {

namespace {

// Large enough for any datagram the kernel sends on a dump (it fills at most 32 KiB).
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Rounds up to the next multiple of 4, the alignment netlink uses: 5 becomes 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3U) & ~std::size_t{3}; }

}  // namespace

std::optional<std::uint8_t> Attribute::u8() const {
  // The integer readers demand the exact size, so an attribute of another width gives no value
  // rather than a partial one.
  if (data.size() != 1) return std::nullopt;
  return data[0];
}

std::optional<std::uint16_t> Attribute::u16() const {
  if (data.size() != 2) return std::nullopt;
  std::uint16_t v;
  // Copied instead of cast, which avoids an alignment assumption. The bytes are taken in host
  // order; an attribute defined as big-endian must be converted by the caller.
  std::memcpy(&v, data.data(), 2);
  return v;
}

std::optional<std::uint32_t> Attribute::u32() const {
  if (data.size() != 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

// Ends at the first zero byte or at the end of the data, so an unterminated attribute is not
// overrun. The view borrows from the message.
std::string_view Attribute::string() const {
  const char* p = reinterpret_cast<const char*>(data.data());
  std::size_t n = 0;
  while (n < data.size() && p[n] != '\0') ++n;
  return {p, n};
}

void Attributes::for_each(const std::function<void(const Attribute&)>& visit) const {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= bytes_.size()) {
    rtattr head;
    std::memcpy(&head, bytes_.data() + at, sizeof head);
    // A length below the header size would stall the walk, and one past the end would read outside
    // the span. Either ends the walk quietly, with earlier attributes already visited.
    if (head.rta_len < sizeof(rtattr) || at + head.rta_len > bytes_.size()) return;
    Attribute a;
    // The top bits of the type are flags such as NLA_F_NESTED; masking them lets callers compare
    // plain type numbers.
    a.type = static_cast<std::uint16_t>(head.rta_type & NLA_TYPE_MASK);
    a.data = bytes_.subspan(at + sizeof(rtattr), head.rta_len - sizeof(rtattr));
    visit(a);
    // rta_len excludes padding: with length 6 the data is 2 bytes, yet the next attribute starts 8
    // bytes on.
    at += align4(head.rta_len);
  }
}

std::optional<Attribute> Attributes::find(std::uint16_t type) const {
  std::optional<Attribute> found;
  for_each([&](const Attribute& a) {
    // The first match wins; for_each cannot stop early, so later duplicates are passed over.
    if (!found && a.type == type) found = a;
  });
  return found;
}

Attributes Message::attributes(std::size_t fixed_size) const {
  const std::size_t start = align4(fixed_size);
  // Checked first because subspan with an offset beyond the payload is undefined.
  if (start >= payload.size()) return Attributes({});
  return Attributes(payload.subspan(start));
}

Request::Request(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  // Length and sequence are still 0 here; finish writes them once the size is known.
  append(&h, sizeof h);
}

void Request::append(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  pad();
}

void Request::pad() { bytes_.resize(align4(bytes_.size()), 0); }

Request& Request::attr(std::uint16_t type, const void* data, std::size_t size) {
  rtattr head{};
  head.rta_type = type;
  // Counts header and data but not the padding: one byte of data gives 5, while the attribute
  // occupies 8 bytes.
  head.rta_len = static_cast<unsigned short>(sizeof(rtattr) + size);
  const auto* h = reinterpret_cast<const std::uint8_t*>(&head);
  bytes_.insert(bytes_.end(), h, h + sizeof head);
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  pad();
  return *this;
}

Request& Request::attr_string(std::uint16_t type, std::string_view value) {
  // The copy supplies the terminating zero, which a string_view need not have; the zero is sent as
  // part of the data.
  std::string z(value);
  return attr(type, z.c_str(), z.size() + 1);
}

std::size_t Request::begin_nested(std::uint16_t type) {
  // An offset rather than a pointer, since later attributes can reallocate the vector.
  const std::size_t offset = bytes_.size();
  attr(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return offset;
}

void Request::end_nested(std::size_t offset) {
  // Covers everything appended since begin_nested. Opened at offset 20 with one 4-byte attribute
  // inside, the request ends at 32 and the length is 12. Inner nests must be closed before the
  // outer one gains further siblings.
  const auto len = static_cast<unsigned short>(bytes_.size() - offset);
  std::memcpy(bytes_.data() + offset + offsetof(rtattr, rta_len), &len, sizeof len);
}

std::uint16_t Request::type() const {
  nlmsghdr h;
  std::memcpy(&h, bytes_.data(), sizeof h);
  return h.nlmsg_type;
}

// Completes the header in place. The returned span points into bytes_, so the request must not be
// extended or destroyed while it is in use.
std::span<const std::uint8_t> Request::finish(std::uint32_t sequence, std::uint16_t extra_flags) {
  nlmsghdr h;
  std::memcpy(&h, bytes_.data(), sizeof h);
  h.nlmsg_flags = static_cast<std::uint16_t>(h.nlmsg_flags | extra_flags);
  h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  h.nlmsg_seq = sequence;
  std::memcpy(bytes_.data(), &h, sizeof h);
  return bytes_;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      sequence_(other.sequence_),
      port_(other.port_),
      buffer_(std::move(other.buffer_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
    port_ = other.port_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

int Socket::open(Socket& out, int protocol, int timeout_ms) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  Socket s;
  // From here s owns the descriptor, so each early return closes it. The errno value is read
  // before that destructor runs, and out changes only on success.
  s.fd_ = fd;
  const int one = 1;
  // Errors then carry only the header of the failed request, not the whole of it.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 makes the socket wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
  // Binding with port 0 lets the kernel assign one; getsockname reads it back.
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
  s.port_ = local.nl_pid;
  s.buffer_.resize(kReceiveBuffer);
  out = std::move(s);
  return 0;
}

int Socket::send(Request& request, std::uint32_t sequence, std::uint16_t extra_flags) {
  const auto bytes = request.finish(sequence, extra_flags);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size() ? 0 : EIO;
    if (errno != EINTR) return errno;
  }
}

int Socket::receive(std::size_t& size) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes recvfrom report the datagram's real length even if it did not fit, which is
    // how the size check below notices a cut-off one.
    const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The timeout covers one wait, not the whole exchange: every datagram that arrives starts a
      // new one.
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    }
    if (static_cast<std::size_t>(n) > buffer_.size()) return EMSGSIZE;
    // Only the kernel answers requests; anything else on the socket is not ours to read.
    if (from.nl_pid != 0) continue;
    size = static_cast<std::size_t>(n);
    return 0;
  }
}

namespace {

// Calls `each` for every well-formed message of one datagram; stops when `each` returns false.
template <class Each>
int walk_datagram(std::span<const std::uint8_t> datagram, Each&& each) {
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= datagram.size()) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data() + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > datagram.size()) return EBADMSG;
    Message m;
    m.header = h;
    m.payload = datagram.subspan(at + sizeof(nlmsghdr), h->nlmsg_len - sizeof(nlmsghdr));
    if (!each(m)) return 0;
    // Messages are padded to 4 bytes as well. After the last one, at may pass the end, which
    // simply ends the loop.
    at += align4(h->nlmsg_len);
  }
  return 0;
}

// The errno of an error message (0 for an acknowledgement), or EBADMSG when it is too short.
int error_of(const Message& m) {
  if (m.payload.size() < sizeof(int)) return EBADMSG;
  int e;
  std::memcpy(&e, m.payload.data(), sizeof e);
  // The kernel sends errors negated, so -17 becomes 17 (EEXIST).
  return -e;
}

}  // namespace

int Socket::request(Request& request) {
  if (fd_ < 0) return EBADF;
  const std::uint32_t seq = ++sequence_;
  // NLM_F_ACK asks for a reply on success too; without it a successful request would wait until
  // the timeout.
  const int sent = send(request, seq, NLM_F_ACK);
  if (sent != 0) return sent;
  for (;;) {
    std::size_t size = 0;
    if (const int r = receive(size); r != 0) return r;
    bool done = false;
    int result = 0;
    const int walk =
        walk_datagram(std::span<const std::uint8_t>(buffer_.data(), size), [&](const Message& m) {
          // Skips replies to earlier requests, such as one that arrives after its caller had timed
          // out.
          if (m.header->nlmsg_seq != seq || m.header->nlmsg_type != NLMSG_ERROR) return true;
          result = error_of(m);
          done = true;
          return false;
        });
    if (walk != 0) return walk;
    if (done) return result;
  }
}

// Visits messages as they arrive, so on an error return some may already have been delivered.
// visit must copy what it keeps and must not use this same socket, as that would overwrite the
// buffer being walked.
int Socket::dump(Request& request, const std::function<void(const Message&)>& visit) {
  if (fd_ < 0) return EBADF;
  const std::uint32_t seq = ++sequence_;
  const int sent = send(request, seq, NLM_F_DUMP);
  if (sent != 0) return sent;
  bool interrupted = false;
  for (;;) {
    std::size_t size = 0;
    if (const int r = receive(size); r != 0) return r;
    bool done = false;
    int result = 0;
    const int walk =
        walk_datagram(std::span<const std::uint8_t>(buffer_.data(), size), [&](const Message& m) {
          if (m.header->nlmsg_seq != seq) return true;
          // The kernel sets this flag when the table changed during the dump. Reading continues to
          // the end so that no replies are left queued, and EINTR then tells the caller the
          // listing may be inconsistent.
          if ((m.header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
          if (m.header->nlmsg_type == NLMSG_DONE) {
            // The end may carry the dump's own error number.
            result = m.payload.size() >= sizeof(int) ? error_of(m) : 0;
            done = true;
            return false;
          }
          if (m.header->nlmsg_type == NLMSG_ERROR) {
            result = error_of(m);
            done = true;
            return false;
          }
          // Types below NLMSG_MIN_TYPE are control messages, not table entries.
          if (m.header->nlmsg_type >= NLMSG_MIN_TYPE) visit(m);
          return true;
        });
    if (walk != 0) return walk;
    // A real error takes precedence over the interruption. Without an end marker in this datagram,
    // the loop reads the next one.
    if (done) return result != 0 ? result : (interrupted ? EINTR : 0);
  }
}

}  // namespace ovrim::platform::netlink
