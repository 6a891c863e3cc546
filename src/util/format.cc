/*
 * Expands a format text by scanning it once and giving each verb the next argument, in order.
 * formatArgs handles the percent signs and collects errors for %w, then hands the value to
 * appendVerb, which treats only x and q specially and leaves the rest to appendDefault, where the
 * argument's type, not the verb, decides the text. Quoting also serves %q, while byte counts stand
 * on their own. No state is kept between calls.
 */
#include "util/format.h"

#include <charconv>
#include <cstdio>

namespace tarnwick {
namespace {

void appendDouble(std::string& out, double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec == std::errc()) out.append(buf, p);
}

void appendHex(std::string& out, uint64_t v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  if (ec == std::errc()) out.append(buf, p);
}

void appendBytesList(std::string& out, std::span<const uint8_t> b) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  out += ']';
}

void appendDefault(std::string& out, const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::kText:
      out += a.text();
      break;
    case FmtArg::Type::kInt:
      out += std::to_string(a.asInt());
      break;
    case FmtArg::Type::kUint:
      out += std::to_string(a.asUint());
      break;
    case FmtArg::Type::kDouble:
      appendDouble(out, a.asDouble());
      break;
    case FmtArg::Type::kBool:
      out += a.asInt() ? "true" : "false";
      break;
    case FmtArg::Type::kError:
      out += a.error()->message();
      break;
    case FmtArg::Type::kBytes:
      appendBytesList(out, a.bytes());
      break;
  }
}

void appendVerb(std::string& out, char verb, const FmtArg& a) {
  switch (verb) {
    case 'x':
      if (a.type() == FmtArg::Type::kBytes) {
        static const char* kDigits = "0123456789abcdef";
        for (uint8_t c : a.bytes()) {
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        }
      } else if (a.type() == FmtArg::Type::kInt && a.asInt() < 0) {
        out += '-';
        // Adding 1 before negating keeps the lowest int64_t from overflowing: -255 becomes 254,
        // then 255, and prints as -ff.
        appendHex(out, static_cast<uint64_t>(-(a.asInt() + 1)) + 1);
      } else if (a.type() == FmtArg::Type::kInt) {
        appendHex(out, static_cast<uint64_t>(a.asInt()));
      } else if (a.type() == FmtArg::Type::kUint) {
        appendHex(out, a.asUint());
      } else {
        appendDefault(out, a);
      }
      return;
    case 'q':
      if (a.type() == FmtArg::Type::kText) {
        out += quote(a.text());
      } else {
        appendDefault(out, a);
      }
      return;
    default:
      appendDefault(out, a);
      return;
  }
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign that ends the text has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a mark in the text instead of failing: a lone "%d" gives
    // "%!d(MISSING)". Surplus arguments are ignored.
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    // Copies the error for the caller; its message still goes into the text below.
    if (verb == 'w' && wrapped && a.type() == FmtArg::Type::kError) wrapped->push_back(*a.error());
    appendVerb(out, verb, a);
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // The remaining control bytes become two hex digits, so byte 1 gives \x01.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string bytesText(double b) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  // Stops at PiB, the last unit, however large the count. 1536 is divided once and gives "1.5
  // KiB".
  while (b >= 1024 && u < 5) {
    b /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, kUnits[u]);
  return buf;
}

}  // namespace tarnwick
