// A small element tree for the XML documents S3 answers with (listings, multipart
// replies, error bodies, tag sets), parsed with expat. Namespaces are dropped from
// names. Parsing keeps no global state; a parsed tree is an immutable value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwick::storage::s3 {

struct XmlElement {
  std::string name;  // local name, without a namespace
  std::string text;  // character data directly inside the element
  std::vector<XmlElement> children;

  // The first child of that name, or nullptr.
  const XmlElement* child(std::string_view childName) const;
  // The text of the first child of that name, or "" when there is none.
  std::string childText(std::string_view childName) const;
  // Every child of that name, in document order.
  std::vector<const XmlElement*> all(std::string_view childName) const;
};

// The document's root element; malformed input is "malformed XML: ...".
Result<XmlElement> parseXml(std::string_view document);

// Escapes & < > " ' for element text.
std::string xmlEscape(std::string_view text);

}  // namespace tarnwick::storage::s3
