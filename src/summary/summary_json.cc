/*
 * Gives a Summary its JSON form in two ways: summaryJSON builds a value, while
 * appendSummaryMembers appends the same members as text straight to a string. Both keep the topics
 * in the order they are given and write the schema bytes as base64. The two must stay in step: a
 * member added, renamed or moved in one needs the same change in the other.
 */
#include "summary/summary_json.h"

#include "util/hash.h"
#include "util/json_text.h"

namespace tarnwick::summary {

nlohmann::ordered_json summaryJSON(const Summary& summary) {
  // Starting from an explicit array makes a summary without topics give [] and not null.
  nlohmann::ordered_json topics = nlohmann::ordered_json::array();
  for (const Topic& t : summary.Topics) {
    topics.push_back({{"name", t.Name},
                      {"messageEncoding", t.MessageEncoding},
                      {"schemaEncoding", t.SchemaEncoding},
                      {"schemaName", t.SchemaName},
                      {"schemaData", base64Encode(t.SchemaData)}});
  }
  return {{"messageStartTime", summary.MessageStartTime},
          {"messageEndTime", summary.MessageEndTime},
          {"channelCount", summary.ChannelCount},
          {"topics", std::move(topics)}};
}

void appendJSONText(std::string& out, std::string_view s) {
  // Invalid UTF-8 is replaced the way the JSON library does it, which appendJSONString
  // does not follow for every broken sequence.
  if (isValidUTF8(s)) {
    appendJSONString(out, s);
  } else {
    out += dumpJSON(nlohmann::ordered_json(std::string(s)));
  }
}

void appendSummaryMembers(std::string& out, const Summary& summary) {
  out += "\"messageStartTime\":";
  out += std::to_string(summary.MessageStartTime);
  out += ",\"messageEndTime\":";
  out += std::to_string(summary.MessageEndTime);
  out += ",\"channelCount\":";
  out += std::to_string(summary.ChannelCount);
  out += ",\"topics\":[";
  bool first = true;
  for (const Topic& t : summary.Topics) {
    // The comma goes before a topic, not after it, so no topics give [] and two give
    // [{...},{...}].
    out += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    appendJSONText(out, t.Name);
    out += ",\"messageEncoding\":";
    appendJSONText(out, t.MessageEncoding);
    out += ",\"schemaEncoding\":";
    appendJSONText(out, t.SchemaEncoding);
    out += ",\"schemaName\":";
    appendJSONText(out, t.SchemaName);
    out += ",\"schemaData\":\"";
    out += base64Encode(t.SchemaData);  // the base64 alphabet needs no escaping
    out += "\"}";
  }
  out += ']';
}

}  // namespace tarnwick::summary
