#pragma once
// A response sink for tests that only counts the body bytes handed to it.

#include <cstdint>

#include "platform/http/http_client.hpp"

namespace ovrim::platform::http::test_support {

inline ResponseSink counting_sink(std::uint64_t& count) {
  return ResponseSink{nullptr, [&count](std::span<const std::uint8_t> bytes) {
                        count += bytes.size();
                        return common::Status{};
                      }};
}

}  // namespace ovrim::platform::http::test_support
