/*
 * Turns Unix milliseconds into UTC date-time text and back, and reads the wall clock in the same
 * unit. Both directions rest on the calendar types of std::chrono, which settle month lengths and
 * leap years. The parser checks fixed columns up to the seconds, then walks a cursor over the
 * optional fraction and the zone. Nothing here keeps state between calls.
 */
#include "analytics/time_text.hpp"

#include <chrono>
#include <cstdio>

namespace ovrim::analytics {

std::int64_t unix_ms(const common::Clock& clock) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(clock.system_now().time_since_epoch()).count();
}

std::shared_ptr<const common::Clock> machine_clock() {
  // The deleter does nothing, because the clock belongs to instance() and must outlive every
  // pointer handed out here.
  return std::shared_ptr<const common::Clock>(&common::SystemClock::instance(),
                                              [](const common::Clock*) {});
}

std::string format_unix_ms(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{unix_ms}};
  // Rounds towards the past, not towards zero: -1 ms falls on 1969-12-31 with 23:59:59.999 left
  // over, where truncation would leave a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool at(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  using namespace std::chrono;
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !at(text, 4, '-') || !at(text, 7, '-') ||
      !at(text, 13, ':') || !at(text, 16, ':')) {
    return std::nullopt;
  }
  // The seconds were read at columns 17 and 18, so the text has at least 19 characters and column
  // 10 exists.
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // A leap second (60) is read as the first instant of the next minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (at(text, pos, '.')) {
    const std::size_t first = ++pos;
    // The scale runs 100, 10, 1, 0, so ".5" gives 500 and digits after the third add nothing.
    int scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    const auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || !at(text, pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  // Local time minus offset is UTC: 02:30 at +02:30 is 9000 - 150 * 60 = 0 seconds into the day.
  const std::int64_t seconds = day_count * 86400 + *h * 3600 + *mi * 60 + *s - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace ovrim::analytics
