// A headless Chromium for tests of web pages, driven over the WebDriver protocol by
// chromedriver (both from Debian: chromium, chromium-driver; scripts/setup.sh installs
// them). The test opens a page and runs small scripts in it to read what it renders. The
// browser keeps its profile in a temporary folder of its own and is closed, and the driver
// stopped, when the handle goes. Not for concurrent use.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/background_process.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

class Browser {
 public:
  // Why no browser can run here (Chromium or its driver is not installed), or nullopt.
  static std::optional<std::string> missing();
  // Starts the driver and a browser session; nullptr (with the reason in *why) on failure.
  static std::unique_ptr<Browser> start(std::string* why);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads url and waits for the page's load event; false when the driver reports an error.
  bool open(const std::string& url);
  // Runs script (a function body; `return` gives its value) in the page; the value, or
  // nullopt when the script throws or the driver fails.
  std::optional<nlohmann::json> run(const std::string& script);
  // The messages the page wrote to the console, policy violations included (severe ones
  // only), since the last call.
  std::vector<std::string> severeConsoleMessages();

 private:
  Browser() = default;
  // A WebDriver command under the session; the answer's "value", or nullopt on an error.
  std::optional<nlohmann::json> command(const std::string& method, const std::string& path,
                                        const nlohmann::json& body);

  TempDir dir_{"browser"};
  std::unique_ptr<BackgroundProcess> driver_;
  int port_ = 0;
  std::string session_;
};

}  // namespace tarnwick::testing
