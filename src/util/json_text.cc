/*
 * Produces and checks JSON text along two routes. Raw text is escaped while it is copied, by
 * appendJSONString, which uses a table for plain ASCII runs and utf8Length for everything from
 * 0x80 up. Text that is already JSON, from compactJSON or a nlohmann dump, gets its extra escapes
 * afterwards in goEscapes. Incoming text passes checkJSONDepth before nlohmann sees it. The two
 * routes must keep escaping the same characters, or the same string would be written in two ways.
 */
#include "util/json_text.h"

#include <array>

#include "util/format.h"

namespace tarnwick {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the length: 0xe2 >> 4 is 14, so 3 bytes. A continuation byte
  // such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xc2) return 0;  // overlong
  if (n == 3) {
    // For e2 80 a8 this is 0x2000 | 0 | 0x28 = 0x2028.
    unsigned cp = ((c & 0x0fu) << 12) | ((b(i + 1) & 0x3fu) << 6) | (b(i + 2) & 0x3fu);
    // Below 0x800 two bytes would have been enough; d800 to dfff are surrogates, which UTF-8 does
    // not allow.
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  }
  if (n == 4) {
    unsigned cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3fu) << 12) | ((b(i + 2) & 0x3fu) << 6) |
                  (b(i + 3) & 0x3fu);
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
  }
  return n;
}

std::string goEscapes(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The characters that appendJSONString writes unchanged: printable ASCII but for the quote,
// the backslash and the three that HTML would read.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, so they end a plain run and reach the UTF-8 check.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

void appendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters that go as they are is appended at once.
    size_t plain = i;
    while (plain < s.size() && kPlain[static_cast<unsigned char>(s[plain])])
      ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so valid text after a broken sequence survives: e2 followed by
      // "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    if (n == 3 && c == 0xe2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

Result<std::string> compactJSON(std::string_view text) {
  TW_RETURN_IF_ERROR(checkJSONDepth(text));
  if (!nlohmann::json::accept(text)) {
    // accept only answers yes or no; parsing again yields the error text.
    TW_RETURN_IF_ERROR(parseJSON(text));
    return Fail("invalid JSON");
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        // The escaped character is copied along with its backslash, so that \" does not end the
        // string.
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Dropping white space cannot join two tokens: text such as "1 2" was refused above.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return goEscapes(std::move(out));
}

std::string dumpJSON(const nlohmann::json& value) {
  // With ensure_ascii false, U+2028 and U+2029 come out as raw bytes, which goEscapes then
  // escapes. The replace handler keeps invalid UTF-8 from throwing.
  return goEscapes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
  return goEscapes(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Status checkJSONDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, "[[" passes and the third "[" fails.
      if (++depth > maxDepth) return Fail(sprintf("json: nesting depth exceeds %d", maxDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, since the unsigned count would wrap round;
      // the parser reports it.
      --depth;
    }
  }
  return OkStatus();
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  TW_RETURN_IF_ERROR(checkJSONDepth(text));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace tarnwick
