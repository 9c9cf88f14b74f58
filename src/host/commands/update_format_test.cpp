/*
 * Pins down three pure functions of the update check by their exact results: the strict reader of
 * the feed document, the JSON form of the service's progress, and the delay after failed checks.
 * No host, network or signature check is involved, so a failure here points at parsing, formatting
 * or the delay table itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/commands/update_check.hpp"

namespace ovrim::host {
namespace {

TEST(SignedUpdateReader, ExactlyPayloadAndSignatureTexts) {
  const auto good = deserialize_signed_update(R"( {"payload":"cA==","signature":"c2ln"} )");
  ASSERT_TRUE(good.ok()) << good.code();
  EXPECT_EQ(good->payload, "cA==");
  EXPECT_EQ(good->signature, "c2ln");
  // Member order carries no meaning: both spellings must give equal records.
  const auto swapped = deserialize_signed_update(R"({"signature":"c2ln","payload":"cA=="})");
  ASSERT_TRUE(swapped.ok());
  EXPECT_EQ(*swapped, *good);
  // Each of these breaks one rule of the format. The repeated "payload" is refused although both
  // values are equal, and a complete object followed by more text fails as a whole.
  for (std::string_view bad : {
           R"({"payload":"cA=="})",
           R"({"signature":"c2ln"})",
           R"({"payload":"cA==","signature":"c2ln","notes":"x"})",
           R"({"payload":"cA==","payload":"cA==","signature":"c2ln"})",
           R"({"payload":"cA==","signature":"c2ln"} x)",
           R"({"payload":"cA==","signature":"c2ln"}{})",
           R"({"payload":1,"signature":"c2ln"})",
           R"({"payload":"cA==","signature":null})",
           R"(["cA==","c2ln"])",
           "",
       }) {
    EXPECT_EQ(deserialize_signed_update(bad).code(), "updateInvalid") << bad;
  }
}

TEST(ProgressValue, FourKeysWithErrorTextOrNull) {
  auto text = [](const pipe::Progress& progress) {
    std::string out;
    common::json::StringWriter w(out);
    common::json::write_value(w, progress_value(progress));
    return out;
  };
  EXPECT_EQ(text({"downloading", "0.5.0", 42, std::nullopt}),
            R"({"error":null,"percent":42,"phase":"downloading","version":"0.5.0"})");
  // A percent of 255 passes through unchanged; progress_value does not clamp it to 100.
  EXPECT_EQ(text({"failed", "0.5.0", 255, "updateRepairRequired"}),
            R"({"error":"updateRepairRequired","percent":255,"phase":"failed","version":"0.5.0"})");
}

TEST(UpdateCheckBackOff, DelaysAfterFailedChecksInARow) {
  // The delay stops growing at 3600 from the fifth failure on, and the largest 32-bit count must
  // give the same.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> table = {
      {1, 120}, {2, 300}, {3, 900}, {4, 1800}, {5, 3600}, {6, 3600}, {4294967295u, 3600}};
  for (const auto& [failures, delay] : table) {
    EXPECT_EQ(failed_check_delay(failures), delay) << failures;
  }
}

}  // namespace
}  // namespace ovrim::host
