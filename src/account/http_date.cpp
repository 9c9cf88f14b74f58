/*
 * Turns the text of a date into Unix seconds, or into nothing when any part is missing, malformed
 * or out of range. parse_http_date walks once through the text with a Scanner, which takes pieces
 * off the front, and checks the ranges after all the pieces are read. The calendar date is then
 * counted in days, the time of day added and the zone's offset taken away.
 */
#include "account/http_date.hpp"

#include <array>

namespace ovrim::account {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Works on a view, so the scanned text must outlive it. literal and number take nothing when they
// fail.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  void skip_space() {
    while (!s_.empty() && is_space(s_.front())) s_.remove_prefix(1);
  }
  bool literal(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // min to max digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < s_.size() && n < max && is_decimal_digit(s_[n])) v = v * 10 + (s_[n++] - '0');
    // A digit beyond max is a failure, not a remainder: "20245" is refused as a four-digit year.
    if (n < min || (n < s_.size() && is_decimal_digit(s_[n]))) return std::nullopt;
    s_.remove_prefix(n);
    return v;
  }
  std::string_view word() {
    std::size_t n = 0;
    while (n < s_.size() && ((s_[n] | 0x20) >= 'a' && (s_[n] | 0x20) <= 'z')) ++n;
    std::string_view w = s_.substr(0, n);
    s_.remove_prefix(n);
    return w;
  }
  bool done() const { return s_.empty(); }
  char peek() const { return s_.empty() ? '\0' : s_.front(); }

 private:
  std::string_view s_;
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // This folding is right for letters only; the callers compare output of word() with names made
    // of letters.
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last. For 1970-01-01, y is 1969, era 4, yoe
  // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1 to 12, as it indexes the table.
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

// The zone's offset east of UTC in seconds.
std::optional<int> zone_offset(Scanner& in) {
  char sign = in.peek();
  if (sign == '+' || sign == '-') {
    in.literal(sign);
    auto hhmm = in.number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // Splits the four digits: "-0530" is read as 530, giving 5 hours and 30 minutes, so -19800.
    int offset = (*hhmm / 100) * 3600 + (*hhmm % 100) * 60;
    return sign == '-' ? -offset : offset;
  }
  std::string_view zone = in.word();
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kZones[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4},
                                     {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                     {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kZones) {
    if (iequal(zone, z.name)) return z.hours * 3600;
  }
  // A missing zone ends here too, as an empty word matches no name.
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_http_date(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  Scanner in(text);
  in.skip_space();
  // The weekday may be left out, and takes no part in the result.
  if (!is_decimal_digit(in.peek())) {
    std::string_view day = in.word();
    bool known = false;
    for (auto d : kDays) known = known || iequal(day, d);
    if (!known) return std::nullopt;
    in.skip_space();
    if (!in.literal(',')) return std::nullopt;
    in.skip_space();
  }
  auto day = in.number(1, 2);
  in.skip_space();
  std::string_view month_name = in.word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (iequal(month_name, kMonths[i])) month = int(i) + 1;
  }
  in.skip_space();
  auto year = in.number(4, 4);
  in.skip_space();
  auto hour = in.number(2, 2);
  // Seconds may be left out and then count as 0, but a second ":" without two digits after it
  // empties the value and the date is refused.
  std::optional<int> minute, second = 0;
  if (hour && in.literal(':')) minute = in.number(2, 2);
  if (minute && in.literal(':')) second = in.number(2, 2);
  in.skip_space();
  // Must come before the range checks, which read these values and index by month.
  if (!day || month == 0 || !year || !hour || !minute || !second) return std::nullopt;
  auto offset = zone_offset(in);
  in.skip_space();
  if (!offset || !in.done()) return std::nullopt;
  // Second 60 is let through for leap seconds; 23:59:60 equals the next midnight.
  if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at -0500 becomes 17:00
  // UTC.
  std::int64_t seconds = days_from_civil(*year, unsigned(month), unsigned(*day)) * 86400 +
                         *hour * 3600 + *minute * 60 + *second - *offset;
  // Times before 1970 don't fit the unsigned result.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace ovrim::account
