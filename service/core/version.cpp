/*
 * Formats the version text into a fixed static buffer and parses the build time once at start-up;
 * v_version and v_build_ts only return those stored values, so they give an empty text and 0 until
 * setup_version and setup_build_ts have run.
 */
#include "service/core/version.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace {

std::array<char, 256> version_text{};
std::int64_t build_ts = 0;

// Every character is checked to be a digit before from_chars, so signs and spaces are rejected; at
// most four digits always fit an int.
bool read_number(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  std::from_chars(text.data() + pos, text.data() + pos + len, out);
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts from March so the leap day falls at the end of the year; example 1970-01-01: y 1969,
  // era 4, yoe 369, doy 306, doe 135080, 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

void setup_version() {
  // snprintf truncates at 255 characters and always leaves a terminating NUL for v_version.
  std::snprintf(version_text.data(), version_text.size(), "%d.%d.%d BUILD %d (%.*s)%.*s", v_version_major,
                v_version_minor, v_version_patch, v_version_build, static_cast<int>(v_platform_os.size()),
                v_platform_os.data(), static_cast<int>(v_version_suffix.size()), v_version_suffix.data());
}

// An unparseable build time leaves 0.
void setup_build_ts() { build_ts = v_parse_utc_time(v_build_time_text).value_or(0); }

std::string_view v_version() { return version_text.data(); }

std::int64_t v_build_ts() { return build_ts; }

std::optional<std::int64_t> v_parse_utc_time(std::string_view text) {
  // YYYY-MM-DDThh:mm:ssZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_number(text, 0, 4, y) || !read_number(text, 5, 2, mo) || !read_number(text, 8, 2, d) ||
      !read_number(text, 11, 2, h) || !read_number(text, 14, 2, mi) || !read_number(text, 17, 2, s)) {
    return std::nullopt;
  }
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes month_days.
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  const int last_day = month_days[mo - 1] + (mo == 2 && leap_year(y) ? 1 : 0);
  // s may be 60 for a leap second; e.g. 2017-02-29 is rejected since 2017 is no leap year.
  if (d > last_day || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Example: 1970-01-02T00:00:01Z gives 1*86400+1 = 86401.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}
