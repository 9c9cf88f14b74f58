// Drives the command fuzz entry with a bounded, deterministic mutation loop over valid commands,
// so the property runs in every build, also where no fuzzing engine exists.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "pipe/command_fuzz.hpp"
#include "pipe/test_samples.hpp"

// No header declares the entry, so this declaration must keep the C linkage and signature of the
// definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ovrim::pipe {
namespace {

// Most seeds come from the writer. The last two are forms it does not produce: white space around
// the object with "operation" last, and a page request without its token. The bare start drops its
// optional fields so that mutation also begins from the short form.
std::vector<std::string> seeds() {
  Start bare = samples::start();
  bare.vless.reset();
  bare.protocol_mode.clear();
  bare.profile.handshake_seed.reset();
  return {
      samples::start_json(),
      samples::serialize(Command{bare}),
      samples::serialize(Command{Traced(samples::uuid(samples::kTraceId), Command{bare})}),
      samples::serialize(Command{Traced(samples::uuid(samples::kTraceId), Command{Stop{}})}),
      samples::serialize(Command{Policy{5, samples::uuid(samples::kDeviceId), samples::policy()}}),
      samples::serialize(Command{SiteCheck{"https://example.com/\xC3\xA9", false}}),
      samples::serialize(Command{DiagnosticsPage{samples::uuid(samples::kTraceId), 16000}}),
      samples::serialize(Command{PrepareUpdate{SignedUpdate{"cGF5bG9hZA==", "c2ln"}}}),
      samples::serialize(Command{ConfirmUpdate{"0.4.5"}}),
      R"({"operation":"status"})",
      R"( {"readyOnly":true,"url":"a\u0001b","operation":"siteCheck"} )",
      R"({"operation":"diagnosticsPage","offset":0})",
  };
}

// The integers sit on both sides of the 8, 16 and 64-bit unsigned limits, such as 255 and 256.
// Others are numbers not written as plain integers, a lone surrogate escape, a byte that is never
// valid UTF-8, and a braced upper-case UUID.
const std::vector<std::string> kTokens = {
    "null",
    "true",
    "false",
    "0",
    "-1",
    "255",
    "256",
    "65535",
    "65536",
    "18446744073709551615",
    "18446744073709551616",
    "1e0",
    "5.0",
    "\"\"",
    "\"\\u0000\"",
    "\"\\ud800\"",
    "\"\\u00e9\"",
    "{}",
    "[]",
    ",",
    ":",
    "\"operation\"",
    "\"traced\"",
    "\"status\"",
    "\"token\"",
    "\"vless\"",
    "\"handshakeSeed\"",
    "\"{6F1C1A4E-3B2D-4C5E-8F70-112233445566}\"",
    "\"::ffff:1.2.3.4\"",
    "\"1.2.3.4\"",
    "\xC3\xA9",
    "\xFF",
    " ",
    "\n",
    "\"",
    "\\",
    "{\"operation\":\"stop\"}",
};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 for an empty range, which avoids a division by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  void mutate(std::string& s, const std::vector<std::string>& corpus) {
    // The position may equal the size, meaning the end of the text. Inserting and erasing accept
    // that; the single-byte cases wrap it to index 0 and skip an empty text.
    const std::size_t at = below(s.size() + 1);
    switch (below(7)) {
      case 0:
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        // The literal has 14 characters, so index 14 picks its terminating zero and a NUL byte is
        // among the replacements.
        if (!s.empty()) s[at % s.size()] = "{}[]\",:\\0-.e1 "[below(15)];
        break;
      case 2:
        s.erase(at, 1 + below(8));
        break;
      case 3: {
        const std::size_t from = below(s.size() + 1);
        s.insert(at, s.substr(from, 1 + below(16)));
        break;
      }
      case 4:
        s.insert(at, kTokens[below(kTokens.size())]);
        break;
      case 5: {
        // Replace a JSON scalar-ish run with a token.
        std::size_t end = at;
        while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
        // In {"offset":0} position 10 is the digit and the run ends at the brace, so only the 0 is
        // replaced. At the end of the text the run is empty and the token is appended.
        s.replace(at, end - at, kTokens[below(kTokens.size())]);
        break;
      }
      default: {
        const std::string& other = corpus[below(corpus.size())];
        // Joins a head of this text to a tail of a corpus entry; either part may be empty.
        s = s.substr(0, at) + other.substr(below(other.size() + 1));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(CommandFuzz, SeedsRoundTrip) {
  for (const auto& seed : seeds()) {
    EXPECT_EQ(check_command_round_trip(seed), "") << seed;
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
  }
}

TEST(CommandFuzz, BoundedMutationLoop) {
  std::vector<std::string> corpus = seeds();
  Mutator mutator(0x5eed0f0b1ceULL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t accepted_mutants = 0;
  // The fixed seed makes the sequence of inputs repeatable, but the time limit may end it earlier
  // on a slow machine.
  for (int i = 0; i < 60000 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string input = corpus[mutator.below(corpus.size())];
    for (std::size_t n = 1 + mutator.below(3); n > 0; --n) mutator.mutate(input, corpus);
    const std::string broken = check_command_round_trip(input);
    ASSERT_EQ(broken, "") << "input: " << input;
    // The input is read again because the check returns an empty text for refused bodies too.
    // Accepted mutants join the corpus, so later rounds build on them until it holds 512 entries.
    if (deserialize_command(input).ok()) {
      ++accepted_mutants;
      if (corpus.size() < 512) corpus.push_back(input);
    }
  }
  // The loop must reach the accepting path, not only refusals.
  EXPECT_GT(accepted_mutants, 0u);
}

}  // namespace
}  // namespace ovrim::pipe
