/*
 * Runs a headless Chromium by sending WebDriver commands over loopback HTTP to a chromedriver
 * process. start() launches the driver, polls it until it is ready and then opens a session, whose
 * ID goes into the path of every later request. Page loads, scripts and log reads all pass through
 * command(), which turns transport, status and format failures alike into nullopt. The destructor
 * works on a partly started object too, so start() can simply return when a step fails.
 */
#include "testing/browser.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>

#include "testing/eventually.h"

namespace tarnwick::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

// Makes a fresh client for each request, so no connection is shared between calls. The read
// timeout bounds how long a slow page load or script can hold up the test.
httplib::Client client(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  return cli;
}

}  // namespace

std::optional<std::string> Browser::missing() {
  if (::access(kChromium, X_OK) != 0) return std::string(kChromium) + " is not installed";
  if (::access(kDriver, X_OK) != 0) return std::string(kDriver) + " is not installed";
  return std::nullopt;
}

std::unique_ptr<Browser> Browser::start(std::string* why) {
  // why must point to a string, as each failure path writes to it; on success it is left
  // untouched.
  if (auto m = missing()) {
    *why = *m;
    return nullptr;
  }
  std::unique_ptr<Browser> b(new Browser());
  b->port_ = freePort();
  b->driver_ = BackgroundProcess::start({kDriver, "--port=" + std::to_string(b->port_)}, {},
                                        b->dir_.file("driver.out"), b->dir_.file("driver.err"));
  // A driver that failed to launch ends this at once instead of polling until the deadline. Until
  // the driver listens, the request yields no result and the poll goes on.
  bool ready =
      b->driver_ && eventually([&] {
        auto r = client(b->port_).Get("/status");
        return r && r->status == 200 &&
               nlohmann::json::parse(r->body, nullptr, false)["value"].value("ready", false);
      });
  if (!ready) {
    *why = "chromedriver did not start: " + (b->driver_ ? b->driver_->err() : "");
    return nullptr;
  }
  // The sandbox needs an unprivileged user namespace that containers (and root) lack; the
  // browser only ever sees the test's own loopback pages.
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"goog:chromeOptions",
           {{"binary", kChromium},
            {"args",
             {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--disable-extensions", "--disable-background-networking",
              "--user-data-dir=" + b->dir_.file("profile")}}}},
          {"goog:loggingPrefs", {{"browser", "SEVERE"}}}}}}}};
  auto r = client(b->port_).Post("/session", caps.dump(), "application/json");
  // Parsing without exceptions gives a discarded value for a malformed body, and contains() is
  // false for anything but an object, so the check below covers both.
  nlohmann::json answer = r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  if (!r || r->status != 200 || !answer.contains("value") ||
      !answer["value"].contains("sessionId")) {
    *why =
        "no browser session: " + (r ? r->body : std::string("no answer")) + " " + b->driver_->err();
    return nullptr;
  }
  // Set once the session is known to exist; an empty session_ tells the destructor that there is
  // nothing to delete.
  b->session_ = answer["value"]["sessionId"];
  return b;
}

Browser::~Browser() {
  // Ending the session closes the browser; the driver goes after it.
  if (!session_.empty()) client(port_).Delete("/session/" + session_);
  // dir_ is declared before driver_ and so is destroyed after it, which keeps the profile and log
  // folder in place until the driver has stopped.
  if (driver_) driver_->stop();
}

std::optional<nlohmann::json> Browser::command(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) {
  std::string target = "/session/" + session_ + path;
  auto cli = client(port_);
  // Any method other than "GET" is sent as a POST, and body is ignored for a GET.
  auto r = method == "GET" ? cli.Get(target) : cli.Post(target, body.dump(), "application/json");
  if (!r || r->status != 200) return std::nullopt;
  nlohmann::json answer = nlohmann::json::parse(r->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("value")) return std::nullopt;
  // The value may be JSON null, which still counts as an answer: a successful page load returns
  // null, and open() tests just for the presence of a value.
  return answer["value"];
}

bool Browser::open(const std::string& url) {
  return command("POST", "/url", {{"url", url}}).has_value();
}

std::optional<nlohmann::json> Browser::run(const std::string& script) {
  // WebDriver requires "args" to be an array even when the script takes no arguments.
  return command("POST", "/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
}

std::vector<std::string> Browser::severeConsoleMessages() {
  std::vector<std::string> out;
  // The driver collects these entries because start() asked for browser logging at SEVERE. A
  // failed command gives an empty list, the same as a quiet page.
  auto logs = command("POST", "/se/log", {{"type", "browser"}});
  if (!logs || !logs->is_array()) return out;
  for (const nlohmann::json& entry : *logs) {
    if (entry.value("level", "") == "SEVERE") out.push_back(entry.value("message", ""));
  }
  return out;
}

}  // namespace tarnwick::testing
