/*
 * Pulls element texts out of an XML answer by plain text search and converts between raw and
 * escaped text, with no parse tree. xmlText decodes the first hit of xmlElements, while direct
 * callers of xmlElements get raw slices that still hold entity references. Those slices are views
 * into the document, so the document must outlive them.
 */
#include "storage/azure/xml.h"

#include <cstdint>
#include <cstdlib>

namespace tarnwick::storage::azure {

namespace {

// Encodes one code point in one to four bytes, with six payload bits in each trailing byte: 0xE9
// becomes 0xC3 0xA9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::vector<std::string_view> xmlElements(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + string&&.
  std::string open = "<";
  open += tag;
  std::string close = "</";
  close += tag;
  close += '>';
  size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    if (after >= doc.size()) break;
    char next = doc[after];
    // Finding "<Name" is not enough, since "<NameList>" begins the same way; a hit counts when the
    // tag name ends here.
    if (next != '>' && next != ' ' && next != '/') {
      pos = after;
      continue;
    }
    size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    if (doc[gt - 1] == '/') {
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    size_t end = doc.find(close, gt + 1);
    // An element without its closing tag ends the search, and what was found before it is still
    // returned.
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::string xmlText(std::string_view doc, std::string_view tag) {
  auto all = xmlElements(doc, tag);
  return all.empty() ? "" : xmlDecode(all.front());
}

std::string xmlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      // A bare ampersand with no semicolon after it is kept as text.
      out.push_back('&');
      continue;
    }
    std::string_view ent = text.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      // For "&#x41;" ent is "#x41", so the digits start at 2 and give "A"; for "&#65;" they start
      // at 1.
      std::string digits(ent.substr(hex ? 2 : 1));
      appendUTF8(out, static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
    } else {
      // An unknown entity is copied whole, so "&foo;" comes out unchanged.
      out.append(text.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnwick::storage::azure
