#include "service/caller_check.hpp"

#include "platform/session_state.hpp"

namespace ovrim::service {

namespace {

constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

common::Error refused(const char* why) { return common::make_error("permissionDenied", why); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

common::Result<std::string> user_text(common::Result<std::u16string> raw) {
  if (!raw) return std::move(raw).error();
  return sid_text_to_utf8(*raw);
}

bool is_active_state(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 4) return false;
  const std::uint32_t state = static_cast<std::uint32_t>(bytes[0]) | bytes[1] << 8 |
                              bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return state == platform::kSessionActive;
}

}  // namespace

common::Result<std::string> sid_text_to_utf8(const std::u16string& text) {
  if (text.size() >= platform::kMaxSidTextUnits) {
    return common::make_error("invalidConfiguration", "SID text without an end");
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return common::make_error("invalidConfiguration", "SID text not valid UTF-16");
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool session_is_active(std::uint32_t session, const SessionStateQuery& query) {
  if (session == 0 || session == kNoSession) return false;
  const auto state = query(session);
  return state && is_active_state(*state);
}

bool session_is_active(std::uint32_t session) {
  return session_is_active(session, platform::query_session_connect_state);
}

common::Result<Requester> verify_pipe_client(platform::PipeCallerQueries& queries) {
  const auto session = queries.client_session_id();
  if (!session) return refused("client session unknown");
  if (*session == 0 || *session == kNoSession) return refused("not an interactive session");
  const auto state = queries.session_connect_state(*session);
  if (!state || !is_active_state(*state)) return refused("session not active");
  const auto pid = queries.client_process_id();
  if (!pid || *pid == 0) return refused("client process unknown");
  auto caller = user_text(queries.client_user_sid());
  if (!caller) return std::move(caller).error();
  auto session_user = user_text(queries.session_user_sid(*session));
  if (!session_user) return std::move(session_user).error();
  if (*caller != *session_user) return refused("caller is not the session's user");
  return Requester{std::move(*caller), *session, *pid};
}

}  // namespace ovrim::service
