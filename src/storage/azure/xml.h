// Just enough XML for the Blob service's answers: the texts of named elements, entity
// references decoded. No namespaces, no nesting of an element inside one of its own name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::storage::azure {

// The raw contents of every <tag ...>...</tag> in doc, in order (<tag/> gives "").
std::vector<std::string_view> xmlElements(std::string_view doc, std::string_view tag);
// The decoded text of the first such element, or "" when there is none.
std::string xmlText(std::string_view doc, std::string_view tag);
// Text with &amp; &lt; &gt; &quot; &apos; and numeric references decoded.
std::string xmlDecode(std::string_view text);
// Text with & < > escaped.
std::string xmlEscape(std::string_view text);

}  // namespace tarnwick::storage::azure
