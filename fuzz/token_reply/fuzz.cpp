// Replies of the sign-in server: the token reply, the user information and the ID token's nonce.
// The input is a nonce line and a JSON reply. Accepted tokens keep their lengths and lifetime
// bounds and read back the same from the object and the array form written out of them; accepted
// user information reads back the same; an ID token whose nonce matched does not match another
// nonce; and claims put into a token of our own match exactly when they name the nonce.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/endpoints.hpp"
#include "account/token_replies.hpp"
#include "common/base64.hpp"

namespace account = ovrim::account;
namespace json = ovrim::common::json;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "token reply: %s\n", what);
  std::abort();
}

json::Value read_back(const std::string& text) {
  auto value = json::parse(text);
  if (!value) broken("written reply is not JSON");
  return std::move(value).value();
}

bool same(const account::Tokens& a, const account::Tokens& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.expires_in == b.expires_in && a.id_token == b.id_token;
}

void check_tokens(const json::Value& reply) {
  const auto tokens = account::read_tokens(reply);
  if (!tokens) {
    if (tokens.code() != "invalid_response") broken("token refusal with another code");
    return;
  }
  for (const auto* t : {&tokens->access_token, &tokens->refresh_token}) {
    if (t->view().empty() || t->view().size() > account::kMaxTokenBytes) broken("token length");
  }
  if (tokens->expires_in < account::kMinExpiresIn || tokens->expires_in > account::kMaxExpiresIn) {
    broken("lifetime out of bounds");
  }
  std::string object;
  json::BasicWriter<std::string> w(object);
  w.begin_object()
      .key("access_token")
      .string(tokens->access_token.view())
      .key("refresh_token")
      .string(tokens->refresh_token.view())
      .key("expires_in")
      .unsigned_integer(tokens->expires_in)
      .key("token_type")
      .string("Bearer");
  if (!tokens->id_token.view().empty()) w.key("id_token").string(tokens->id_token.view());
  w.end_object();
  const auto again = account::read_tokens(read_back(object));
  if (!again || !same(*again, *tokens)) broken("token reply does not read back");
  std::string array;
  json::BasicWriter<std::string> a(array);
  a.begin_array()
      .string(tokens->access_token.view())
      .string(tokens->refresh_token.view())
      .unsigned_integer(tokens->expires_in)
      .string("bEaReR")
      .end_array();
  const auto from_array = account::read_tokens(read_back(array));
  if (!from_array || from_array->access_token != tokens->access_token ||
      from_array->refresh_token != tokens->refresh_token ||
      from_array->expires_in != tokens->expires_in || !from_array->id_token.view().empty()) {
    broken("array form does not read back");
  }
}

void check_user(const json::Value& reply) {
  const auto user = account::read_user_info(reply);
  if (!user) {
    if (user.code() != "invalid_response") broken("user refusal with another code");
    return;
  }
  if (user->id == 0 || user->username.view().empty() ||
      user->username.view().size() > account::kMaxUsernameBytes) {
    broken("user information out of bounds");
  }
  std::string text;
  json::BasicWriter<std::string> w(text);
  w.begin_object()
      .key("id")
      .unsigned_integer(user->id)
      .key("username")
      .string(user->username.view())
      .end_object();
  const auto again = account::read_user_info(read_back(text));
  if (!again || again->id != user->id || again->username != user->username) {
    broken("user information does not read back");
  }
}

void check_id_token(std::string_view id_token, std::string_view nonce) {
  if (!account::check_id_token_nonce(id_token, nonce)) return;
  if (id_token.find('.') == std::string_view::npos) broken("token without parts taken");
  const std::string other = std::string(nonce) + "x";
  if (account::check_id_token_nonce(id_token, other)) broken("nonce matched two values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t line = text.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::string_view nonce = text.substr(0, line);
  const std::string_view body = text.substr(line + 1);

  // The body as the claims of a token of our own: taken exactly when it is a JSON object whose
  // "nonce" is this text.
  const std::string token = "eyJhbGciOiJSUzI1NiJ9." +
                            ovrim::common::base64url_encode_nopad(
                                {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}) +
                            ".c2ln";
  const auto claims = json::parse(body);
  const json::Value* claim = claims && claims->is_object() ? claims->find("nonce") : nullptr;
  const bool names_it = claim != nullptr && claim->is_string() && claim->as_string() == nonce;
  if (account::check_id_token_nonce(token, nonce).ok() != names_it) {
    broken("claims verdict differs from the nonce they name");
  }

  if (!claims) return 0;
  check_tokens(*claims);
  check_user(*claims);
  if (const json::Value* id = claims->find("id_token"); id != nullptr && id->is_string()) {
    check_id_token(id->as_string(), nonce);
  }
  return 0;
}
