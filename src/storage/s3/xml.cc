/*
 * Builds an XmlElement tree from expat's callbacks, looks things up in it, and escapes text for
 * XML. parseXml hands expat a ParseState: onStart opens an element under the top of the stack,
 * onText adds to the top and onEnd pops it, so the stack mirrors the open tags. The lookups search
 * direct children only. The pointers they return lead into the tree and hold only while it exists
 * unchanged.
 */
#include "storage/s3/xml.h"

#include <expat.h>

#include <cstring>

#include "util/format.h"

namespace tarnwick::storage::s3 {

namespace {

struct ParseState {
  std::vector<XmlElement*> stack;
  XmlElement root;
  bool haveRoot = false;
};

// The parser joins namespace and local name with \x1f, so "uri\x1fKey" becomes "Key". A name
// outside any namespace has no separator and is kept whole.
std::string localName(const XML_Char* name) {
  const char* sep = std::strrchr(name, '\x1f');
  return sep == nullptr ? std::string(name) : std::string(sep + 1);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* st = static_cast<ParseState*>(data);
  if (st->stack.empty()) {
    st->root.name = localName(name);
    st->haveRoot = true;
    st->stack.push_back(&st->root);
    return;
  }
  XmlElement& parent = *st->stack.back();
  parent.children.push_back(XmlElement{localName(name), {}, {}});
  st->stack.push_back(&parent.children.back());
}

void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
  static_cast<ParseState*>(data)->stack.pop_back();
}

// Expat may deliver one run of text in several pieces, for instance around an entity, so pieces
// are appended. Text before and after a child element ends up joined in the parent.
void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<size_t>(len));
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const XmlElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

std::string XmlElement::childText(std::string_view childName) const {
  const XmlElement* c = child(childName);
  return c == nullptr ? std::string() : c->text;
}

std::vector<const XmlElement*> XmlElement::all(std::string_view childName) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children) {
    if (c.name == childName) out.push_back(&c);
  }
  return out;
}

Result<XmlElement> parseXml(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '\x1f'), XML_ParserFree);
  if (!parser) return Fail("malformed XML: parser could not be created");
  ParseState st;
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  // Children are pushed into vectors while parents are on the stack; a reallocation
  // would leave dangling pointers, so the tree is built depth-first with stable parents:
  // only the innermost element ever gains children while deeper ones are open.
  if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    return Fail(errorf("malformed XML: %s at line %d",
                       XML_ErrorString(XML_GetErrorCode(parser.get())),
                       static_cast<int64_t>(XML_GetCurrentLineNumber(parser.get()))));
  }
  if (!st.haveRoot) return Fail("malformed XML: no root element");
  return std::move(st.root);
}

// Output is never scanned again, so the & of an added entity stays as it is. Text that is already
// escaped gets escaped twice: "&lt;" becomes "&amp;lt;".
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnwick::storage::s3
