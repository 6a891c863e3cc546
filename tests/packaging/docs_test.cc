// The operator documentation against the running code: docs/metrics.md names every metric
// the agent exports, and every series that the Grafana dashboard and the documented
// PromQL queries read is one the agent exports.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

std::string sourceDir() {
  const char* dir = std::getenv("TARNWICK_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : TARNWICK_SOURCE_DIR_DEFAULT;
}

std::string readDoc(const std::string& name) {
  std::ifstream in(sourceDir() + "/docs/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Metric family name to kind, from the exposition served on /metrics.
std::map<std::string, std::string> exportedFamilies() {
  std::map<std::string, std::string> out;
  std::istringstream in(tarnwick::metrics::gatherText());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (words >> hash >> type >> name >> kind && hash == "#" && type == "TYPE") out[name] = kind;
  }
  return out;
}

// Every series name a query may read: counters and gauges by their name, histograms by
// their _bucket, _sum and _count series.
std::set<std::string> exportedSeries() {
  std::set<std::string> out;
  for (const auto& [name, kind] : exportedFamilies()) {
    if (kind != "histogram") {
      out.insert(name);
      continue;
    }
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      out.insert(name + suffix);
  }
  return out;
}

// Identifiers in a PromQL expression that name series: words with an underscore that are
// neither functions nor Grafana variables ($__rate_interval) nor label values in quotes.
std::vector<std::string> seriesIn(const std::string& expr) {
  static const std::set<std::string> kFunctions = {
      "histogram_quantile", "avg_over_time",   "max_over_time", "min_over_time",
      "sum_over_time",      "count_over_time", "label_replace", "quantile_over_time"};
  std::vector<std::string> out;
  bool quoted = false;
  for (size_t i = 0; i < expr.size();) {
    char c = expr[i];
    if (c == '"') quoted = !quoted;
    if (quoted || !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < expr.size() &&
           (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '_' || expr[i] == '$'))
      ++i;
    std::string word = expr.substr(start, i - start);
    if (word[0] == '$' || word.find('_') == std::string::npos || kFunctions.count(word)) continue;
    if (!std::islower(static_cast<unsigned char>(word[0]))) continue;
    out.push_back(word);
  }
  return out;
}

TEST(MetricsDoc, NamesEveryExportedMetric) {
  std::string doc = readDoc("metrics.md");
  ASSERT_FALSE(doc.empty());
  auto families = exportedFamilies();
  ASSERT_GT(families.size(), 20u);
  for (const auto& [name, kind] : families) {
    EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name << " (" << kind << ")";
  }
}

TEST(MetricsDoc, QueriesReadOnlyExportedSeries) {
  std::string doc = readDoc("metrics.md");
  std::set<std::string> series = exportedSeries();
  std::istringstream in(doc);
  std::string line;
  bool inQuery = false;
  int queries = 0;
  while (std::getline(in, line)) {
    if (line == "```promql") {
      inQuery = true;
      continue;
    }
    if (line == "```") inQuery = false;
    if (!inQuery || line.empty() || line[0] == '#') continue;
    ++queries;
    for (const std::string& s : seriesIn(line))
      EXPECT_TRUE(series.count(s)) << s << " in " << line;
  }
  EXPECT_GE(queries, 3);
}

TEST(GrafanaDashboard, IsValidAndReadsOnlyExportedSeries) {
  std::string text = readDoc("grafana-dashboard.json");
  ASSERT_FALSE(text.empty());
  nlohmann::json dash = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(dash.is_discarded()) << "not valid JSON";
  ASSERT_TRUE(dash.contains("panels") && dash["panels"].is_array());
  ASSERT_FALSE(dash["panels"].empty());
  EXPECT_TRUE(dash.value("title", "").find("Tarnwick") != std::string::npos);

  std::set<std::string> series = exportedSeries();
  std::set<std::string> read;
  std::set<int> ids;
  for (const auto& panel : dash["panels"]) {
    ASSERT_TRUE(panel.contains("id"));
    EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << "duplicate panel id " << panel["id"];
    if (panel.value("type", "") == "row") continue;
    ASSERT_TRUE(panel.contains("targets")) << panel.value("title", "");
    for (const auto& target : panel["targets"]) {
      std::string expr = target.value("expr", "");
      EXPECT_FALSE(expr.empty()) << panel.value("title", "");
      for (const std::string& s : seriesIn(expr)) {
        EXPECT_TRUE(series.count(s)) << s << " in panel " << panel.value("title", "");
        read.insert(s);
      }
    }
  }
  // The dashboard shows the agent's own work, not only process figures.
  for (const char* s : {"recordings_indexed", "recordings_imported", "recordings_deleted",
                        "database_size_bytes", "recording_index_ms_bucket"}) {
    EXPECT_TRUE(read.count(s)) << s;
  }
}

}  // namespace
