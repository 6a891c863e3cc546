// The JSON form of a Summary that the summarize tool prints and the fixture expectations
// use: messageStartTime, messageEndTime, channelCount and topics (name, messageEncoding,
// schemaEncoding, schemaName, schemaData in base64), in that order. Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "summary/summary.h"

namespace tarnwick::summary {

nlohmann::ordered_json summaryJSON(const Summary& summary);

}  // namespace tarnwick::summary
