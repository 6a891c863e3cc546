/*
 * Turns option text into booleans and signed 64-bit integers. The strict parsers return a worded
 * error; the lenient pair calls them and replaces a failure with false or 0. parseInt gathers the
 * digits first and checks the underscores afterwards on the whole text, because a base prefix
 * counts in that check.
 */
#include "config/convert.h"

#include "util/format.h"

namespace tarnwick::config {
namespace {

Error syntaxError(const char* fn, std::string_view text) {
  return errorf("strconv.%s: parsing %s: invalid syntax", fn, quote(text));
}

// Digit separators are allowed only between digits, or right after a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      // A prefix counts as a digit, so "0x_10" passes, while "_10", "1__0" and "10_" are refused.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit =
        (c >= '0' && c <= '9') || (hex && std::tolower(static_cast<unsigned char>(c)) >= 'a' &&
                                   std::tolower(static_cast<unsigned char>(c)) <= 'f');
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than any base used here, so the caller's d >= base test rejects the character.
  return 99;
}

}  // namespace

Result<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Fail(syntaxError("ParseBool", t));
}

Result<int64_t> parseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Fail(syntaxError("ParseInt", text));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2) {
      // A bare leading zero means octal: "010" gives 8 and "08" is a syntax error. "0x" without
      // digits also lands here and fails on the 'x'.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  (void)prefixed;
  if (s.empty()) return Fail(syntaxError("ParseInt", text));
  bool sawUnderscore = false;
  unsigned __int128 v = 0;
  // The magnitude is gathered without its sign, so the negative limit is one higher:
  // 9223372036854775808 fits only after a minus sign.
  const unsigned __int128 limit =
      neg ? (unsigned __int128)(1) << 63 : ((unsigned __int128)(1) << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return Fail(syntaxError("ParseInt", text));
    v = v * base + static_cast<unsigned>(d);
    if (v > limit) overflow = true;
    // The clamp stops a long digit string from wrapping the 128-bit value. Scanning goes on after
    // an overflow, so a bad digit further on is still reported as invalid syntax.
    if (v > ((unsigned __int128)1 << 100)) v = (unsigned __int128)1 << 100;  // keep bounded
  }
  if (sawUnderscore && !underscoresOK(text)) return Fail(syntaxError("ParseInt", text));
  if (overflow) {
    return Fail(errorf("strconv.ParseInt: parsing %s: value out of range", quote(text)));
  }
  // Negated in 128 bits, since 2^63 has no positive int64_t form.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(v));
  return static_cast<int64_t>(v);
}

bool toBool(std::string_view text) {
  auto r = parseBool(text);
  return r.ok() ? *r : false;
}

int64_t toInt(std::string_view text) {
  // A trailing decimal point followed only by zeros is dropped ("25.0" reads as 25).
  std::string_view s = text;
  // Scans back from the end: in "25.0" the zero is noted and the point cuts the text to "25".
  // "25." and "2.50" stay whole, fail in parseInt and give 0; "100" is left alone.
  bool foundZero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') {
      if (foundZero) s = s.substr(0, i - 1);
      break;
    }
    if (c != '0') break;
    foundZero = true;
  }
  auto r = parseInt(s);
  return r.ok() ? *r : 0;
}

}  // namespace tarnwick::config
