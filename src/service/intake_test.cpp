/*
 * Checks which word or Command a request body ends in, what may travel inside "traced", and which
 * time limit applies. Small helpers paste JSON text together so that bodies can be wrong in one
 * chosen place, and word_of flattens the outcome to a string for table comparison. The unwrap and
 * limit tests mostly build Command values directly, without going through read_request.
 */
#include "service/intake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pipe/test_samples.hpp"

namespace ovrim::service {
namespace {

namespace samples = pipe::samples;

// A Command becomes "<command>", so one expected string covers both sides of the variant.
std::string word_of(const IntakeOutcome& outcome) {
  const auto* word = std::get_if<std::string_view>(&outcome);
  return word ? std::string(*word) : std::string("<command>");
}

std::string with_version(std::string_view version) {
  // The sample must contain this exact text: if find() fails, replace() throws out_of_range. The
  // new version is pasted in raw, so "null" gives a JSON null and "\"5\"" a quoted number.
  std::string body = samples::start_json();
  const std::string five = R"("routingPolicyVersion":5)";
  body.replace(body.find(five), five.size(),
               std::string(R"("routingPolicyVersion":)") + std::string(version));
  return body;
}

// Takes raw JSON and returns raw JSON, so calls can be nested to make several wrappers.
std::string traced(const std::string& inner) {
  return std::string(R"({"operation":"traced","traceID":")") + std::string(samples::kTraceId) +
         R"(","command":)" + inner + "}";
}

std::string policy_json(std::string_view version) {
  return std::string(R"({"operation":"policy","routingPolicyVersion":)") + std::string(version) +
         R"(,"deviceID":")" + std::string(samples::kDeviceId) + R"(","policy":)" +
         std::string(samples::kPolicyObjectJson) + "}";
}

TEST(Intake, GatesAndReaderGiveTheirWords) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The expected word shows which stage refused. Version 4 fits the envelope's 0 to 255 but is not
  // the supported one, so it is unsupported; 256 already fails in the envelope and is invalid. The
  // "extra" member passes the lenient look and is refused by the strict reader.
  const Case cases[] = {
      {R"({"operation":"status"})", "<command>"},
      {R"({"operation":"status","extra":1})", "invalid_request"},
      {R"({"operation":"\u0073tatus"})", "invalid_request"},
      {samples::start_json(), "<command>"},
      {with_version("4"), "unsupportedRoutingPolicy"},
      {with_version("null"), "unsupportedRoutingPolicy"},
      {with_version("256"), "invalid_request"},
      {with_version("\"5\""), "invalid_request"},
      {policy_json("5"), "<command>"},
      {policy_json("4"), "unsupportedRoutingPolicy"},
      {R"({"operation":"policy"})", "unsupportedRoutingPolicy"},  // gate before the reader
      {R"({"operation":"start"})", "unsupportedRoutingPolicy"},
      {traced(samples::start_json()), "<command>"},
      {traced(with_version("4")), "unsupportedRoutingPolicy"},
      {traced(with_version("null")), "unsupportedRoutingPolicy"},
      {R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566"})",
       "invalid_request"},
      {R"({"operation":"traced","command":null})", "invalid_request"},
      {R"({"operation":"unknownOperation"})", "invalid_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(word_of(read_request(c.body)), c.expected) << c.body;
}

// The gate sees the inner operation as "traced", which needs no policy version, so version 4 two
// levels down must not give "unsupportedRoutingPolicy".
TEST(Intake, OnlyOneLevelOfTracedIsGated) {
  // A start two wrappers deep is not looked at by the gate; the reader or the unwrap refuses it.
  const auto outcome = read_request(traced(traced(with_version("4"))));
  // Either stage may refuse, so the test accepts both paths but insists on the same word.
  if (const auto* command = std::get_if<pipe::Command>(&outcome)) {
    const auto unwrapped = unwrap_traced(*command);
    ASSERT_TRUE(std::holds_alternative<std::string_view>(unwrapped));
    EXPECT_EQ(std::get<std::string_view>(unwrapped), "invalid_request");
  } else {
    EXPECT_EQ(std::get<std::string_view>(outcome), "invalid_request");
  }
}

TEST(Intake, TracedCarriesOnlyStartPolicyAndStop) {
  const auto trace = samples::uuid(samples::kTraceId);
  // Built as values, so the refusal comes from unwrap_traced's own list and not from the reader.
  for (auto inner : {pipe::Command{pipe::Status{}}, pipe::Command{pipe::SiteCheck{}},
                     pipe::Command{pipe::Diagnostics{}}}) {
    const auto unwrapped = unwrap_traced(pipe::Command{pipe::Traced(trace, inner)});
    ASSERT_TRUE(std::holds_alternative<std::string_view>(unwrapped));
    EXPECT_EQ(std::get<std::string_view>(unwrapped), "invalid_request");
  }
  for (auto inner : {pipe::Command{samples::start()}, pipe::Command{pipe::Stop{}},
                     pipe::Command{pipe::Policy{}}}) {
    const auto variant = inner.variant();
    auto unwrapped = unwrap_traced(pipe::Command{pipe::Traced(trace, inner)});
    ASSERT_TRUE(std::holds_alternative<Dispatchable>(unwrapped));
    EXPECT_EQ(std::get<Dispatchable>(unwrapped).command.variant(), variant);
    EXPECT_EQ(std::get<Dispatchable>(unwrapped).trace, trace);
  }
  // A command without a wrapper passes through with no trace.
  const auto plain = unwrap_traced(pipe::Command{pipe::Stop{}});
  ASSERT_TRUE(std::holds_alternative<Dispatchable>(plain));
  EXPECT_FALSE(std::get<Dispatchable>(plain).trace);
}

TEST(Intake, SiteCheckAloneHasFourteenSeconds) {
  EXPECT_EQ(answer_limit(pipe::Command{pipe::SiteCheck{}}), std::chrono::seconds(14));
  EXPECT_EQ(answer_limit(pipe::Command{pipe::Status{}}), std::chrono::seconds(4));
  // The limit follows the outer variant, so a wrapped site check gets the short limit.
  EXPECT_EQ(answer_limit(pipe::Command{
                pipe::Traced(samples::uuid(samples::kTraceId), pipe::Command{pipe::SiteCheck{}})}),
            std::chrono::seconds(4));
  EXPECT_EQ(answer_limit(std::string_view("invalid_request")), std::chrono::seconds(4));
}

}  // namespace
}  // namespace ovrim::service
