// The JSON form of a Summary that the summarize tool prints and the fixture expectations
// use: messageStartTime, messageEndTime, channelCount and topics (name, messageEncoding,
// schemaEncoding, schemaName, schemaData in base64), in that order. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "summary/summary.h"

namespace tarnwick::summary {

nlohmann::ordered_json summaryJSON(const Summary& summary);

// The members of summaryJSON's object, without its braces, appended to out exactly as
// dumpJSON writes them, without building the JSON value (for the summarize tool, which
// writes one line per file).
void appendSummaryMembers(std::string& out, const Summary& summary);

// s as a JSON string literal, exactly as dumpJSON writes it.
void appendJSONText(std::string& out, std::string_view s);

}  // namespace tarnwick::summary
