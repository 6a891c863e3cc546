/*
 * Reads dotenv text into name and value pairs and copies them into the process environment.
 * parseDotEnv works line by line, cleans each value through unescapeDouble and expand, and
 * remembers it for later expansions; loadDotEnvFile sets variables only after the whole text has
 * parsed. Loading has to come before BindConfig reads the environment, and before other threads
 * run, since setenv may not race with getenv.
 */
#include "config/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "logging/log.h"
#include "util/format.h"

namespace tarnwick::config {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Expands $NAME and ${NAME} from earlier assignments, then the environment; "\$" stays "$".
std::string expand(std::string_view v, const std::map<std::string, std::string>& seen) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (v[i] != '$' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    size_t start = i + 1;
    bool braced = v[start] == '{';
    if (braced) ++start;
    size_t end = start;
    while (end < v.size() && (std::isalnum(static_cast<unsigned char>(v[end])) || v[end] == '_')) {
      ++end;
    }
    // A '$' without a name, or with an unclosed brace, is ordinary text: "${A" stays "${A".
    if (end == start || (braced && (end >= v.size() || v[end] != '}'))) {
      out += v[i];
      continue;
    }
    std::string name(v.substr(start, end - start));
    // Earlier assignments in the text win over the environment. A name found in neither expands to
    // nothing.
    if (auto it = seen.find(name); it != seen.end()) {
      out += it->second;
    } else if (const char* env = std::getenv(name.c_str())) {
      out += env;
    }
    // Leaves i on the last character used, the '}' or the end of the name, because the loop's ++i
    // steps past it.
    i = braced ? end : end - 1;
  }
  return out;
}

std::string unescapeDouble(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '$':
        // For "\$5" the backslash must survive this step: expand() then turns it into "$5".
        // Dropped here, expand() would look up a variable named 5.
        out += "\\$";
        break;  // kept escaped for expand()
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, std::string> seen;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
      line = trim(line.substr(7));
    }
    // The first of the two separators splits the line, so the value may hold more of them:
    // "A=b:c=d" gives A the value "b:c=d".
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return Fail(errorf("line %d: no assignment in %q", lineNo, std::string(line)));
    }
    std::string name(trim(line.substr(0, sep)));
    if (!validName(name)) {
      return Fail(errorf("line %d: invalid variable name %q", lineNo, name));
    }
    std::string_view raw = trim(line.substr(sep + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char q = raw[0];
      // A quoted value may continue over several lines until its closing quote.
      std::string body(raw.substr(1));
      size_t close;
      // Looks for the closing quote and, if there is none, appends the next line and scans the
      // body again from its start. lineNo moves along, so later errors still name the right line.
      for (;;) {
        close = std::string::npos;
        for (size_t k = 0; k < body.size(); ++k) {
          // A backslash hides the next character in double quotes only; in single quotes it is
          // plain text, so 'a\' is complete.
          if (q == '"' && body[k] == '\\') {
            ++k;
            continue;
          }
          if (body[k] == q) {
            close = k;
            break;
          }
        }
        if (close != std::string::npos || pos >= text.size()) break;
        size_t e2 = text.find('\n', pos);
        if (e2 == std::string_view::npos) e2 = text.size();
        body += '\n';
        body += text.substr(pos, e2 - pos);
        pos = e2 + 1;
        ++lineNo;
      }
      if (close == std::string::npos) {
        return Fail(errorf("line %d: unterminated quoted value", lineNo));
      }
      std::string_view after = trim(std::string_view(body).substr(close + 1));
      // Only a comment may follow the closing quote.
      if (!after.empty() && after[0] != '#') {
        return Fail(errorf("line %d: unexpected text after quoted value", lineNo));
      }
      std::string inner = body.substr(0, close);
      value = q == '\'' ? inner : expand(unescapeDouble(inner), seen);
    } else {
      std::string_view v = raw;
      for (size_t k = 0; k < v.size(); ++k) {
        // In an unquoted value a '#' starts a comment only after white space: "a#b" is kept whole,
        // "a #b" gives "a".
        if (v[k] == '#' && k > 0 && isSpace(v[k - 1])) {
          v = trim(v.substr(0, k));
          break;
        }
      }
      value = expand(v, seen);
    }
    seen[name] = value;
    out.emplace_back(name, value);
  }
  return out;
}

Status loadDotEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errorf("open %s: cannot read file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(errorf("read %s: failed", path));
  TW_ASSIGN_OR_RETURN(auto parsed, parseDotEnv(ss.str()));
  for (const auto& [name, value] : parsed) {
    // For a name assigned twice the first value takes effect, as the second check then finds it
    // present.
    if (std::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 0);
  }
  return OkStatus();
}

// Missing and malformed files give the same message here; call loadDotEnvFile to tell them apart.
void LoadDotEnv(const Context& ctx) {
  Status st = loadDotEnvFile(".env");
  if (!st.ok()) {
    logging::Debugf(ctx, "failed to read configuration data from disk. Assuming env vars.");
  }
}

}  // namespace tarnwick::config
