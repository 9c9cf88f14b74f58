/*
 * Tests the tray picture and tooltip from the single functions up to TrayIcon as a whole. Tables
 * of inputs cover icon states, sizes, keys and speed texts, and the built-in pictures are checked
 * byte by byte in both their PNG and ICO forms. The sampler tests pass in hand-made times, so no
 * test waits for a rate to form. The TrayIconTest fixture joins a manual clock with a model host
 * that records the icon and tooltip changes it receives.
 */
#include "tray/tray_icon.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tray/state_fields.hpp"
#include "tray/testing/model_host.hpp"

namespace ovrim::tray {
namespace {

using namespace std::chrono_literals;
namespace json = common::json;

// Dereferences the parse result unchecked, so the text has to be valid JSON.
json::Value parsed_state(std::string_view text) { return *json::parse(text); }

// Covers the order of the checks as well as the phases: a required update outranks "connected",
// while the string "true" does not count as the boolean.
TEST(IconState, TableOfPhasesErrorsAndUpdates) {
  const struct {
    const char* state;
    const char* expected;
  } cases[] = {
      {R"({"phase":"connected"})", "on"},
      {R"({"phase":"connected","availableUpdate":{"version":"0.4.6"}})", "on-update"},
      {R"({"phase":"connected","remoteUpdateRequired":true})", "attention"},
      {R"({"phase":"connected","remoteUpdateRequired":"true"})", "on"},
      {R"({"phase":"disconnected","error":"cancelled"})", "off"},
      {R"({"phase":"disconnected","error":"routingFailed"})", "attention"},
      {R"({"phase":"disconnected","error":null,"availableUpdate":{}})", "attention"},
      {R"({"phase":"disconnected","error":null})", "off"},
      {R"({"phase":"signedOut"})", "off"},
      {R"({"phase":"loading"})", "off"},
      {R"({"phase":"uninstalled"})", "off"},
      {R"({"phase":"update"})", "attention"},
      {R"({"phase":"setup"})", "attention"},
      {R"({"phase":"access"})", "attention"},
      {R"({"phase":"connecting"})", "connecting"},
      {R"({"phase":"disconnecting"})", "connecting"},
      {R"({"phase":"signingIn"})", "connecting"},
      {R"({"phase":"updating"})", "connecting"},
      {R"({"phase":"restarting"})", "connecting"},
      {R"({"error":"routingFailed"})", "attention"},  // no phase: as "disconnected"
      {R"({})", "off"},
  };
  for (const auto& c : cases) {
    const auto s = parsed_state(c.state);
    // The phase comes from tray_phase rather than the table, so the row without a phase also
    // covers its fallback.
    EXPECT_EQ(icon_state(s, tray_phase(s)), c.expected) << c.state;
  }
}

// 1.26 and 1.75 lie between the usual scales and show that the next larger picture is taken, while
// the key keeps the scale as given.
TEST(IconImage, SizeByScaleAndKeyInShortestForm) {
  const struct {
    double scale;
    int size;
    const char* key;
  } cases[] = {{0.5, 16, "on-true-0.5"},   {1, 16, "on-true-1"},     {1.25, 20, "on-true-1.25"},
               {1.26, 24, "on-true-1.26"}, {1.5, 24, "on-true-1.5"}, {1.75, 32, "on-true-1.75"},
               {2, 32, "on-true-2"}};
  for (const auto& c : cases) {
    EXPECT_EQ(icon_size(c.scale), c.size) << c.scale;
    EXPECT_EQ(icon_key("on", true, c.scale), c.key);
    const auto image = tray_icon_image("on", true, c.scale);
    // Has to stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->size, c.size);
    EXPECT_TRUE((*image)->light_theme);
  }
  EXPECT_EQ(icon_key("on-update", false, 1.25), "on-update-false-1.25");
  // Any other text takes the "off" picture.
  EXPECT_EQ((*tray_icon_image("sparkly", false, 1))->state, "off");
}

TEST(IconBytes, EveryKeyTheProgramMakesHasItsIcoAndNoOtherKeyHasOne) {
  for (std::string_view s : {"off", "on", "on-update", "connecting", "attention"}) {
    for (bool light : {true, false}) {
      for (double scale : {1.0, 1.25, 1.5, 2.0}) {
        const auto bytes = tray_icon_bytes(icon_key(s, light, scale));
        ASSERT_TRUE(bytes) << icon_key(s, light, scale);
        // Comparing addresses rather than contents proves that the key leads to the very same
        // table entry.
        EXPECT_EQ(bytes->data(), (*tray_icon_image(s, light, scale))->ico.data());
      }
    }
  }
  // The bad keys fail at different steps: "on-true" lacks a second dash, "on-true-x" has no
  // number, "on-true-1 " leaves a character unread, "-true-1" has an empty state, and
  // "on-true-1.0" is not the shortest form.
  for (std::string_view key : {"", "on", "on-true", "on-yes-1", "sparkly-true-1", "on-true-1.0",
                               "on-true-x", "on-true-1 ", "-true-1"}) {
    EXPECT_FALSE(tray_icon_bytes(key)) << key;
  }
}

// Reads four bytes, lowest first; the caller must make sure that they exist. The top byte is
// widened to unsigned before the shift, as 24 places could overflow a signed int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The image's pixels as BGRA rows from the ICO's DIB.
std::vector<std::uint8_t> ico_pixels(std::span<const std::uint8_t> ico, int size) {
  EXPECT_EQ(ico[0] | (ico[1] << 8), 0);
  EXPECT_EQ(ico[2] | (ico[3] << 8), 1);  // an icon
  EXPECT_EQ(ico[4] | (ico[5] << 8), 1);  // one image
  EXPECT_EQ(ico[6], size);
  // The one directory entry follows the 6-byte header; its last two fields, at 14 and 18, are the
  // image's length and its offset from the start of the file.
  const std::uint32_t offset = le32(ico, 18);
  const std::uint32_t length = le32(ico, 14);
  // The image must reach exactly to the end of the file, with nothing after it.
  EXPECT_EQ(offset + length, ico.size());
  EXPECT_EQ(le32(ico, offset), 40u);  // BITMAPINFOHEADER
  // An icon's DIB states twice the real height, because the colour rows are followed by a one-bit
  // mask of the same height.
  EXPECT_EQ(le32(ico, offset + 8), std::uint32_t(size * 2));
  EXPECT_EQ(ico[offset + 14], 32);  // bits per pixel
  const auto* first = ico.data() + offset + 40;
  // Copies the colour rows that follow the 40-byte header and leaves the mask out: 16 pixels
  // square gives 1024 bytes.
  return {first, first + size * size * 4};
}

TEST(IconImages, FortyPicturesWithThemeColoursOnATransparentBackground) {
  std::set<std::uint64_t> distinct;  // a hash of each picture's pixels
  std::set<std::string> keys;
  for (const auto& image : kTrayIconImages) {
    keys.insert(std::string(image.state) + (image.light_theme ? "-l-" : "-d-") +
                std::to_string(image.size));
    // The PNG: signature, then an IHDR of the size, 8-bit RGBA.
    ASSERT_GT(image.png.size(), 33u);
    EXPECT_EQ(std::memcmp(image.png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(std::memcmp(image.png.data() + 12, "IHDR", 4), 0);
    // Width and height are big-endian 32-bit numbers at 16 and 20, so bytes 19 and 23 are their
    // lowest; that is enough for sizes up to 32.
    EXPECT_EQ(image.png[19], image.size);
    EXPECT_EQ(image.png[23], image.size);
    EXPECT_EQ(image.png[24], 8);
    EXPECT_EQ(image.png[25], 6);

    const auto pixels = ico_pixels(image.ico, image.size);
    int opaque = 0;
    int transparent = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      const std::uint8_t b = pixels[i], g = pixels[i + 1], r = pixels[i + 2], a = pixels[i + 3];
      // Fully transparent pixels are skipped, since their colour is never seen and may be
      // anything.
      if (a == 0) {
        ++transparent;
        continue;
      }
      // Counts partly transparent pixels too, so the softened edges of a glyph must also keep to
      // the theme's colour.
      ++opaque;
      if (image.light_theme) {
        // The OR of the three channels is zero only for pure black.
        EXPECT_EQ(r | g | b, 0) << image.state;
      } else {
        EXPECT_GE(std::min({r, g, b}), 224) << image.state;
      }
    }
    // Together the two limits rule out a blank picture and a filled square: at 16 pixels, more
    // than 16 of the 256 must fall on either side.
    EXPECT_GT(opaque, image.size) << image.state << image.size;
    EXPECT_GT(transparent, image.size) << image.state << image.size;
    // The corners are background.
    EXPECT_EQ(pixels[3], 0);
    // FNV-1a over the pixel bytes; the unsigned product wraps round by definition. A set of hashes
    // is enough to notice two equal pictures.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : pixels) hash = (hash ^ byte) * 1099511628211ull;
    distinct.insert(hash);
  }
  // A set drops repeats, so equal counts mean that no state, theme and size combination occurs
  // twice.
  EXPECT_EQ(keys.size(), kTrayIconImages.size());
  // Every picture differs from every other one (state, theme or size).
  EXPECT_EQ(distinct.size(), kTrayIconImages.size());
}

// Holds values on both sides of each unit's limit. 1048575 stays in KB/s although it rounds to
// 1024.0, because the unit is settled first.
TEST(FormatSpeed, Table) {
  const struct {
    double x;
    const char* text;
  } cases[] = {{0, "0 B/s"},          {512, "512 B/s"},         {1023, "1023 B/s"},
               {1023.4, "1023 B/s"},  {1024, "1.0 KB/s"},       {1536, "1.5 KB/s"},
               {1280, "1.2 KB/s"},  // 1.25: a tie, to even
               {1408, "1.4 KB/s"},  // 1.375
               {1433.6, "1.4 KB/s"},  {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"},
               {1572864, "1.5 MB/s"}, {1073741824, "1.0 GB/s"}, {1099511627776.0, "1024.0 GB/s"}};
  for (const auto& c : cases) EXPECT_EQ(format_speed(c.x), c.text) << c.x;
}

// `since` is pasted in as raw JSON: a time needs its own quotes, and a bare null gives a JSON
// null.
json::Value connected(std::uint64_t revision, std::uint64_t received, std::uint64_t sent,
                      std::string_view since = "\"2026-01-01T00:00:00Z\"", bool show = true) {
  return parsed_state(
      R"({"phase":"connected","statisticsAvailable":true,"deviceID":"d1","revision":)" +
      std::to_string(revision) + R"(,"receivedBytes":)" + std::to_string(received) +
      R"(,"sentBytes":)" + std::to_string(sent) + R"(,"connectedSince":)" + std::string(since) +
      R"(,"showTrafficSpeed":)" + (show ? "true" : "false") + "}");
}

TEST(TrafficSampler, RatesFromTwoSamplesOfOneConnection) {
  TrafficSampler sampler;
  const auto t0 = common::Clock::MonotonicTime{} + 100s;
  // A first sample has nothing to be compared with, so dashes stand in for the rates.
  EXPECT_EQ(sampler.sample(connected(1, 1000, 500), "connected", t0), "↓ —  ↑ —");
  // Received: (4072 - 1000) / 2 s = 1536 B/s. Sent: (2548 - 500) / 2 s = 1024 B/s.
  EXPECT_EQ(sampler.sample(connected(2, 4072, 2548), "connected", t0 + 2s),
            "↓ 1.5 KB/s  ↑ 1.0 KB/s");
  // The same revision again keeps the sample and its rates.
  EXPECT_EQ(sampler.sample(connected(2, 9999, 9999), "connected", t0 + 3s),
            "↓ 1.5 KB/s  ↑ 1.0 KB/s");
  // Rates older than six seconds are not shown.
  EXPECT_EQ(sampler.sample(connected(2, 9999, 9999), "connected", t0 + 8001ms), "↓ —  ↑ —");
}

// Each block starts with a fresh sampler, so no baseline carries over from one case to the next.
TEST(TrafficSampler, NoRatesAcrossGapsResetsOrNewConnections) {
  const auto t0 = common::Clock::MonotonicTime{} + 100s;
  {
    TrafficSampler sampler;  // eight seconds apart
    sampler.sample(connected(1, 1000, 500), "connected", t0);
    EXPECT_EQ(sampler.sample(connected(2, 9000, 900), "connected", t0 + 8s), "↓ —  ↑ —");
    // Shows that no rate was stored at all, where the dashes alone could also mean one that is too
    // old.
    EXPECT_FALSE(sampler.rates());
  }
  {
    TrafficSampler sampler;  // exactly six seconds: still a rate
    sampler.sample(connected(1, 0, 0), "connected", t0);
    // 6144 bytes over 6 s make 1024 B/s; the limit itself still counts as in time.
    sampler.sample(connected(2, 6144, 0), "connected", t0 + 6s);
    ASSERT_TRUE(sampler.rates());
    EXPECT_DOUBLE_EQ(sampler.rates()->first, 1024);
  }
  {
    TrafficSampler sampler;  // counters that went down
    sampler.sample(connected(1, 5000, 500), "connected", t0);
    // The sent counter rises here, yet the fall of the received one alone drops both rates.
    sampler.sample(connected(2, 100, 900), "connected", t0 + 2s);
    EXPECT_FALSE(sampler.rates());
  }
  {
    TrafficSampler sampler;  // a new connectedSince is another connection
    sampler.sample(connected(1, 1000, 500), "connected", t0);
    // Both counters rise and the gap is short, so the changed start time is the one thing that
    // prevents a rate.
    sampler.sample(connected(2, 4072, 900, "\"2026-01-02T00:00:00Z\""), "connected", t0 + 2s);
    EXPECT_FALSE(sampler.rates());
    // The previous sample, though it gave no rate, serves as baseline now: (6120 - 4072) / 2 s =
    // 1024 B/s.
    sampler.sample(connected(3, 6120, 900, "\"2026-01-02T00:00:00Z\""), "connected", t0 + 4s);
    EXPECT_TRUE(sampler.rates());
  }
  {
    TrafficSampler sampler;  // a disconnect clears the sample
    sampler.sample(connected(1, 1000, 500), "connected", t0);
    EXPECT_FALSE(
        sampler.sample(parsed_state(R"({"phase":"disconnected"})"), "disconnected", t0 + 1s));
    // Had the old baseline survived the disconnect, 3072 bytes over 2 s would show as 1.5 KB/s.
    EXPECT_EQ(sampler.sample(connected(3, 4072, 500), "connected", t0 + 2s), "↓ —  ↑ —");
  }
  {
    TrafficSampler sampler;  // bad counters leave the sample, show nothing
    sampler.sample(connected(1, 1000, 500), "connected", t0);
    // The negative count is refused before the stored sample is touched, so revision 3 is measured
    // against revision 1.
    auto bad = parsed_state(
        R"({"phase":"connected","statisticsAvailable":true,"revision":2,"receivedBytes":-1,)"
        R"("sentBytes":1,"showTrafficSpeed":true})");
    EXPECT_FALSE(sampler.sample(bad, "connected", t0 + 1s));
    sampler.sample(connected(3, 4072, 500), "connected", t0 + 2s);
    EXPECT_TRUE(sampler.rates());
  }
  {
    TrafficSampler sampler;  // speed hidden: no text, sample still taken
    // A null start time on both snapshots still makes equal connection keys, so they can be
    // paired.
    EXPECT_FALSE(sampler.sample(connected(1, 1000, 500, "null", false), "connected", t0));
    EXPECT_FALSE(sampler.sample(connected(2, 3048, 500, "null", false), "connected", t0 + 2s));
    EXPECT_TRUE(sampler.rates());
  }
}

// The parts keep a fixed order: name, status, speed, update note. The status arrives already
// translated, so the language flag affects the note alone.
TEST(TrayTooltip, EnglishAndRussianTexts) {
  EXPECT_EQ(tray_tooltip(parsed_state("{}"), false, "Not connected", std::nullopt),
            "Ovrim VPN — Not connected");
  EXPECT_EQ(tray_tooltip(parsed_state("{}"), false, "Connected", std::string("↓ —  ↑ —")),
            "Ovrim VPN — Connected · ↓ —  ↑ —");
  EXPECT_EQ(tray_tooltip(parsed_state(R"({"availableUpdate":{"version":"0.4.6"}})"), false,
                         "Connected", std::nullopt),
            "Ovrim VPN — Connected — Update 0.4.6 available");
  EXPECT_EQ(tray_tooltip(parsed_state(R"({"availableUpdate":{"version":"0.4.6"},)"
                                      R"("updateProgress":{"phase":"ready","version":"0.4.6"}})"),
                         false, "Not connected", std::nullopt),
            "Ovrim VPN — Not connected — Update 0.4.6 ready");
  EXPECT_EQ(tray_tooltip(parsed_state(R"({"availableUpdate":{"version":"0.4.6"},)"
                                      R"("updateProgress":{"phase":"ready","version":"0.4.6"}})"),
                         true, "Не подключено", std::nullopt),
            "Ovrim VPN — Не подключено — Обновление 0.4.6 готово");
  EXPECT_EQ(tray_tooltip(parsed_state(R"({"availableUpdate":{"version":"0.4.6"}})"), true,
                         "Подключено", std::string("↓ 1.5 KB/s  ↑ 512 B/s")),
            "Ovrim VPN — Подключено · ↓ 1.5 KB/s  ↑ 512 B/s — Доступно обновление 0.4.6");
}

// The icon keeps pointers to the clock and host and reads `light` through `this`, so it is
// declared last: built after them and destroyed before them. The monitor covers (0, 0) at scale
// 1.25, which is why the expected keys end in "-1.25".
struct TrayIconTest : ::testing::Test {
  void SetUp() override { host.start_loop(); }
  common::ManualClock clock;
  testing::ModelHost host{{{"primary", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.25}}};
  bool light = false;
  TrayIcon icon{TrayIconDeps{&host, &clock, [this] { return light; }}};
};

// Follows one snapshot through repeated updates, so each change seen by the host comes from the
// tray's own state or the theme.
TEST_F(TrayIconTest, ChangesOnlyWhatDiffersAndRetriesAFailedPicture) {
  const auto s = parsed_state(R"({"phase":"connected","revision":1})");
  icon.update(s, "connected", false, "Connected");  // no tray yet: nothing at all
  EXPECT_TRUE(host.icon_changes.empty());
  ASSERT_TRUE(host.create_tray({}));
  icon.mark_created();
  host.fail_icon = 1;
  icon.update(s, "connected", false, "Connected");
  EXPECT_TRUE(host.icon_changes.empty());
  // The refused picture leaves no key behind, and the tooltip is still set in the same update.
  EXPECT_FALSE(icon.icon_key_now());
  EXPECT_EQ(host.tooltips, std::vector<std::string>{"Ovrim VPN — Connected"});
  icon.update(s, "connected", false, "Connected");
  EXPECT_EQ(host.icon_changes, std::vector<std::string>{"on-false-1.25"});
  // The retry concerns the picture; the unchanged tooltip is not sent a second time.
  EXPECT_EQ(host.tooltips.size(), 1u);
  icon.update(s, "connected", false, "Connected");
  EXPECT_EQ(host.icon_changes.size(), 1u);
  // The theme changes the key at the next rendering.
  light = true;
  icon.update(s, "connected", false, "Connected");
  EXPECT_EQ(host.icon_changes.back(), "on-true-1.25");
  EXPECT_EQ(host.tooltips.size(), 1u);
}

// Runs the sampler, the offer and the Russian text together through update, with the manual clock
// supplying the gap between samples.
TEST_F(TrayIconTest, RussianTooltipWithSpeedAndOffer) {
  ASSERT_TRUE(host.create_tray({}));
  icon.mark_created();
  auto first = parsed_state(
      R"({"phase":"connected","statisticsAvailable":true,"revision":1,"receivedBytes":1000,)"
      R"("sentBytes":0,"showTrafficSpeed":true,"availableUpdate":{"version":"0.4.6"}})");
  icon.update(first, "connected", true, "Подключено");
  clock.advance(2s);
  // Neither snapshot names a device or start time, so both count as one connection: 3072 bytes
  // received and 1024 sent over 2 s give 1.5 KB/s and 512 B/s.
  auto second = parsed_state(
      R"({"phase":"connected","statisticsAvailable":true,"revision":2,"receivedBytes":4072,)"
      R"("sentBytes":1024,"showTrafficSpeed":true,"availableUpdate":{"version":"0.4.6"}})");
  icon.update(second, "connected", true, "Подключено");
  EXPECT_EQ(icon.tooltip_now(),
            "Ovrim VPN — Подключено · ↓ 1.5 KB/s  ↑ 512 B/s — Доступно обновление 0.4.6");
  // Two updates but one picture change, because the key was the same both times.
  EXPECT_EQ(host.icon_changes, std::vector<std::string>{"on-update-false-1.25"});
}

}  // namespace
}  // namespace ovrim::tray
