/*
 * Converts between 64-bit nanosecond instants and UTC calendar texts, and renders durations.
 * Formatting splits an instant into whole days and seconds of the day and hands the days to one
 * calendar routine. Parsing checks the text field by field, turns the date back into days with the
 * inverse routine, and subtracts the zone offset before scaling to nanoseconds. The functions
 * share no state.
 */
#include "util/time_text.h"

#include <cstdio>
#include <ctime>

#include "util/format.h"

namespace tarnwick {
namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian), after H. Hinnant.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a year that starts in March.
  // For z = 0 this gives era 4, yoe 369, doy 306 and mp 10: January 1st, with the year raised from
  // 1969 to 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to round down; doe then stays
  // within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The inverse of civilFromDays: the same March-based month index, with January as 10 and
  // February as 11 of the year before.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string formatWithFraction(TimePoint t, bool fraction) {
  int64_t ns = unixNanos(t);
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Before 1970 the remainders are negative and borrow from the larger unit. An instant of -1 ns
  // becomes second -1 with fraction 999999999, then day -1 with second 86399:
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  // Written digit by digit: this runs for every log line.
  char buf[40];
  char* p = buf;
  // Fills the field from its right end, so short values get leading zeros; v must not be negative.
  auto put = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10)
      p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  if (y >= 0 && y <= 9999) {
    put(y, 4);
  } else {
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  put(mo, 2);
  *p++ = '-';
  put(d, 2);
  *p++ = 'T';
  put(rem / 3600, 2);
  *p++ = ':';
  put(rem / 60 % 60, 2);
  *p++ = ':';
  put(rem % 60, 2);
  if (fraction && frac != 0) {
    *p++ = '.';
    put(frac, 9);
    // Stops before the point, because frac != 0 guarantees a nonzero digit: 500000000 leaves ".5".
    while (p[-1] == '0')
      --p;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

// Leaves out untouched on failure, and checks the length before reading any character.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Go-style fraction: the digits of v / 10^prec without trailing zeros, with the point.
std::string fraction(uint64_t& v, int prec) {
  std::string digitsOut;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero one. v is left
    // holding the whole part, which formatDuration prints next.
    print = print || digit != 0;
    if (print) digitsOut.insert(digitsOut.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digitsOut.insert(digitsOut.begin(), '.');
  return digitsOut;
}

}  // namespace

TimePoint UTCTimeFromUnixNanos(int64_t nanos) {
  return TimePoint(std::chrono::nanoseconds(nanos));
}

int64_t unixNanos(TimePoint t) {
  return t.time_since_epoch().count();
}

std::string formatTimestamp(TimePoint t) {
  return formatWithFraction(t, true);
}
std::string formatTimestampSeconds(TimePoint t) {
  return formatWithFraction(t, false);
}

Result<TimePoint> parseTimestamp(std::string_view s) {
  auto bad = [&] { return Fail(errorf("cannot parse %q as a timestamp", std::string(s))); };
  int y, mo, d, h, mi, se;
  // The size check precedes the indexed reads; 20 bytes are the 19 of date and time plus a
  // one-letter zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is accepted for leap seconds and rolls over: 23:59:60 becomes the following
  // midnight.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n)
      frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // A zone ahead of UTC is subtracted below: 07:00:00+02:00 has offset 7200 and gives 05:00:00Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  // An instant is nanoseconds in 64 bits: about the years 1678 to 2262.
  int64_t nanos = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, frac, &nanos)) {
    return Fail(errorf("timestamp %q is out of range", std::string(s)));
  }
  return UTCTimeFromUnixNanos(nanos);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest int64 from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before to_string(u), since it reduces u to whole units: 12500 with prec 3 yields
    // ".5" and leaves 12.
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      // Once minutes appear, zero seconds stay: 120 s gives "2m0s".
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tarnwick
