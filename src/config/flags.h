// FlagSet: the command-line parser. Long options "--name" with their value after "=" or
// in the next argument, booleans bare or "--name=value", one-letter short forms, stray
// non-option arguments accepted and ignored, "--" ends option parsing. The usage listing
// is one line per option, sorted by name, with the value type, help and non-zero default.
// A FlagSet is filled and parsed by one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/vantreo_config.h"
#include "util/result.h"

namespace tarnwick::config {

class FlagSet {
 public:
  // Declares an option; the default text must already parse for its type.
  Status declare(const std::string& name, char shortForm, OptionType type,
                 const std::string& defaultText, const std::string& help);

  // Parses the arguments (without the program name). The error text is what the parser
  // reports, e.g. "unknown flag: --x".
  Status parse(const std::vector<std::string>& args);

  // The value given on the command line, normalised (e.g. "16" for "0x10"), if any.
  std::optional<std::string> changedValue(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // The option listing, each line ending with a newline.
  std::string usages() const;

 private:
  struct Flag {
    std::string name;
    char shortForm = 0;
    OptionType type = OptionType::kText;
    std::string defaultText;  // normalised
    std::string help;
    std::optional<std::string> value;  // set when given on the command line
  };
  Status set(Flag& flag, const std::string& value);
  Status parseLong(const std::string& arg, const std::vector<std::string>& args, size_t& next);
  Status parseShort(const std::string& arg, const std::vector<std::string>& args, size_t& next);

  std::map<std::string, Flag> flags_;  // by name, so iteration is the listing's order
  std::map<char, std::string> shorts_;
  std::vector<std::string> positional_;
};

}  // namespace tarnwick::config
