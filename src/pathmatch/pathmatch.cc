/*
 * Translates a glob into an RE2 expression by recursive descent and wraps the compiled result in a
 * predicate over whole paths. sequence handles a run of elements and hands brackets to charClass
 * and braces to alternatives, which calls sequence again for each branch, so braces can nest. All
 * of them advance one shared position, and the first error is passed straight up to the caller.
 */
#include "pathmatch/pathmatch.h"

#include <re2/re2.h>

#include <memory>

#include "util/format.h"

namespace tarnwick::pathmatch {
namespace {

// Holds only a view, so the pattern must outlive it, and serves for one run because the position
// is never reset.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  Result<std::string> run() {
    auto body = sequence(false);
    if (!body.ok()) return body;
    if (pos_ != p_.size())
      return Fail(errorf("unexpected '%s' at position %d", std::string(1, p_[pos_]), pos_));
    return body;
  }

 private:
  // A run of glob elements, ending at the end of the pattern or, inside braces, at an
  // unescaped "," or "}".
  Result<std::string> sequence(bool inBraces) {
    std::string out;
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      // The delimiter is left unread for alternatives to act on. Outside braces a comma is an
      // ordinary character.
      if (inBraces && (c == ',' || c == '}')) return out;
      if (c == '}') return Fail(errorf("unexpected '}' at position %d", pos_));
      ++pos_;
      switch (c) {
        case '*':
          if (pos_ < p_.size() && p_[pos_] == '*') {
            while (pos_ < p_.size() && p_[pos_] == '*')
              ++pos_;
            out += "(?s:.*)";
          } else {
            out += "[^/]*";
          }
          break;
        case '?':
          out += "[^/]";
          break;
        case '[': {
          auto cls = charClass();
          if (!cls.ok()) return cls;
          out += *cls;
          break;
        }
        case '{': {
          auto alt = alternatives();
          if (!alt.ok()) return alt;
          out += *alt;
          break;
        }
        case '\\':
          if (pos_ >= p_.size()) return Fail("unexpected end of pattern after '\\'");
          out += literal(p_.substr(pos_++, 1));
          break;
        default:
          // Works byte by byte even for UTF-8 text, because QuoteMeta leaves bytes with the high
          // bit set unescaped.
          out += literal(p_.substr(pos_ - 1, 1));
      }
    }
    if (inBraces) return Fail("unexpected end of pattern: missing '}'");
    return out;
  }

  // Starts just after the '{'. For example "{a,b*}" becomes "(?:a|b[^/]*)", and an empty branch is
  // allowed.
  Result<std::string> alternatives() {
    std::string out = "(?:";
    for (bool first = true;; first = false) {
      auto alt = sequence(true);
      if (!alt.ok()) return alt;
      if (!first) out += '|';
      out += *alt;
      if (pos_ >= p_.size()) return Fail("unexpected end of pattern: missing '}'");
      if (p_[pos_++] == '}') break;
    }
    return out + ")";
  }

  Result<std::string> charClass() {
    std::string out = "[";
    if (pos_ < p_.size() && p_[pos_] == '!') {
      out += '^';
      ++pos_;
    }
    bool any = false;
    // A ']' in first place is a member, not the end, so "[]a]" matches ']' or 'a'.
    while (pos_ < p_.size() && (p_[pos_] != ']' || !any)) {
      TW_ASSIGN_OR_RETURN(auto lo, classChar());
      // A '-' just before the closing ']' is a literal, so "[a-]" matches 'a' or '-'.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        TW_ASSIGN_OR_RETURN(auto hi, classChar());
        if (static_cast<unsigned char>(hi[0]) < static_cast<unsigned char>(lo[0])) {
          return Fail(errorf("invalid range %s-%s in character class", lo, hi));
        }
        out += escapeClassChar(lo) + "-" + escapeClassChar(hi);
      } else {
        out += escapeClassChar(lo);
      }
      any = true;
    }
    if (pos_ >= p_.size()) return Fail("unexpected end of pattern: missing ']'");
    ++pos_;  // the closing ']'
    return out + "]";
  }

  // One character of a class (a whole UTF-8 sequence), with "\" escapes.
  Result<std::string> classChar() {
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return Fail("unexpected end of pattern after '\\'");
    }
    size_t start = pos_++;
    // Takes in the continuation bytes, which have the form 10xxxxxx.
    while (pos_ < p_.size() && (static_cast<unsigned char>(p_[pos_]) & 0xc0) == 0x80)
      ++pos_;
    return std::string(p_.substr(start, pos_ - start));
  }

  static std::string escapeClassChar(const std::string& c) {
    if (c.size() == 1 && (c == "\\" || c == "]" || c == "[" || c == "^" || c == "-")) {
      return "\\" + c;
    }
    return c;
  }

  static std::string literal(std::string_view s) {
    return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
  }

  std::string_view p_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> globToRegex(std::string_view pattern) {
  return Translator(pattern).run();
}

Result<Matcher> BuildMatcher(const std::string& pattern) {
  // An empty expression would fully match an empty path, so this case is answered before
  // compiling.
  if (pattern.empty()) return Matcher([](std::string_view) { return false; });
  TW_ASSIGN_OR_RETURN(auto expr, globToRegex(pattern));
  RE2::Options opts;
  // Parse errors are returned to the caller, so RE2 need not log them as well.
  opts.set_log_errors(false);
  // RE2 objects cannot be copied; the shared pointer lets copies of the lambda use one compiled
  // expression.
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return Fail(re->error());
  return Matcher([re](std::string_view path) {
    // FullMatch anchors both ends, which is why the translated expression carries no anchors.
    return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re);
  });
}

}  // namespace tarnwick::pathmatch
