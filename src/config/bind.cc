/*
 * Goes through the option table twice: the first pass declares each option to a FlagSet, the
 * second picks one text per option and stores it in the config member the row points at. The
 * command line is parsed between the passes, so a command-line error returns before cfg is
 * touched.
 */
#include "config/bind.h"

#include <cstdlib>
#include <map>

#include "config/convert.h"

namespace tarnwick::config {

Status BindConfig(VantreoConfig& cfg, const std::vector<std::string>& args, const EnvLookup& env,
                  std::string* usage, std::vector<std::string>* fromCommandLine) {
  EnvLookup lookup = env ? env : [](const std::string& n) { return std::getenv(n.c_str()); };
  FlagSet flags;
  std::map<std::string, std::string> defaults;  // the value store's defaults, by key
  for (const OptionSpec& o : optionTable()) {
    defaults[o.key] = o.defaultText;
    Status st =
        flags.declare(commandLineName(o.key).substr(2), o.shortForm, o.type, o.defaultText, o.help);
    if (!st.ok()) return st;
  }
  // Filled before parsing, so the caller has the listing even when the arguments are wrong.
  if (usage) *usage = flags.usages();

  Status parsed = flags.parse(args);
  if (!parsed.ok()) return Fail(Error(parsed.error().message(), kCommandLineError));

  for (const OptionSpec& o : optionTable()) {
    std::string flagName = commandLineName(o.key).substr(2);
    std::string text;
    if (auto given = flags.changedValue(flagName)) {
      text = *given;
      if (fromCommandLine) fromCommandLine->push_back(o.key);
    } else if (const char* v = lookup(environmentName(o.key)); v != nullptr && *v != '\0') {
      text = v;
    } else {
      text = defaults[o.key];
    }
    // Command-line text was already checked and normalised by FlagSet. Environment text was not,
    // so an unparsable value becomes false or 0 here without an error.
    switch (o.type) {
      case OptionType::kBool:
        cfg.*o.boolField = toBool(text);
        break;
      case OptionType::kInt:
        cfg.*o.intField = toInt(text);
        break;
      case OptionType::kText:
        cfg.*o.textField = text;
        break;
    }
  }
  return OkStatus();
}

}  // namespace tarnwick::config
