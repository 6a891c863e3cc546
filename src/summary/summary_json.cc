#include "summary/summary_json.h"

#include "util/hash.h"

namespace tarnwick::summary {

nlohmann::ordered_json summaryJSON(const Summary& summary) {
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

}  // namespace tarnwick::summary
