#pragma once
// One request and one reply on an open service-pipe connection. The connection is consumed:
// closed when the exchange ends, however it ends. The request body can hold a private key, so its
// buffer is overwritten with zeros over its whole capacity before it is released, also when the
// exchange is abandoned at a deadline.

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "pipe/command.hpp"
#include "pipe/reply.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::pipe {

// Initial capacity of a request buffer; it grows as the command needs.
inline constexpr std::size_t kInitialRequestCapacity = 128;

// Writes `command` as one frame, reads one reply frame and reads it as a Reply, given back
// whatever its error field holds. Code words: "invalid_request" (the request would exceed the
// frame bound; nothing is sent), "serviceUnavailable" (a write or read failed, the connection
// ended inside the reply), "invalid_response" (the reply's length is 0 or above the bound, or its
// body is not a valid reply).
asio::awaitable<common::Result<Reply>> exchange(platform::PipeStream pipe, const Command& command);

// The same exchange for `command` wrapped as {"operation":"traced","traceID":…,"command":…}.
asio::awaitable<common::Result<Reply>> exchange_traced(platform::PipeStream pipe,
                                                       const common::Uuid& trace_id,
                                                       const Command& command);

// Empties the buffer and zeroes its whole allocated capacity; the memory stays allocated.
void zero_whole_capacity(common::SecretBytes& buffer);

// zero_whole_capacity, then releases the memory.
void wipe_buffer(common::SecretBytes& buffer);

}  // namespace ovrim::pipe
