/*
 * Turns a JSON object into a service command and the service's reply back into JSON, inside one
 * coroutine. The object is written out as text and read back by the command parser, so the pipe's
 * own rules decide what counts as a command. The reply likewise passes through text on its way to
 * JSON, and a failed check ends the coroutine early with an error.
 */
#include "cli/service_request.hpp"

#include <algorithm>
#include <string_view>

#include "pipe/command.hpp"
#include "pipe/reply.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

std::string_view text_of(const common::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

asio::awaitable<common::Result<json::Value>> service_request_json(ServicePort& service,
                                                                  json::Value request) {
  if (!request.is_object()) co_return common::make_error(kInvalidMessageWord, "not an object");
  std::erase_if(request.as_object(),
                [](const json::Member& m) { return m.key_view() == "version"; });
  common::SecretBytes body;
  json::Writer writer(body);
  json::write_value(writer, request);
  auto command = pipe::deserialize_command(text_of(body));
  if (!command) co_return common::make_error(kInvalidMessageWord, "not a service command");
  const auto reply = co_await service.send(*command);
  if (!reply) co_return reply.error();
  auto answer = json::parse(text_of(pipe::serialize_reply(*reply)));
  if (!answer || !answer->is_object()) {
    co_return common::make_error(kInvalidMessageWord, "reply not representable");
  }
  // Sorts the top-level members only; nested objects keep the order that parsing gave them.
  std::stable_sort(
      answer->as_object().begin(), answer->as_object().end(),
      [](const json::Member& a, const json::Member& b) { return a.key_view() < b.key_view(); });
  co_return std::move(*answer);
}

}  // namespace ovrim::cli
