/*
 * Parses command-line arguments against a map of declared options. parse hands each dashed
 * argument to parseLong or parseShort, which find the option and settle its value text; set then
 * checks, normalises and stores it. The index of the next argument travels by reference, because
 * an option may use up the argument after it. Options must be declared before parse runs, and
 * changedValue reads the outcome.
 */
#include "config/flags.h"

#include <algorithm>

#include "config/convert.h"
#include "util/format.h"

namespace tarnwick::config {
namespace {

// Normalised text of a typed value, as the listing and the value store see it.
Result<std::string> normalise(OptionType type, const std::string& text) {
  switch (type) {
    case OptionType::kBool: {
      TW_ASSIGN_OR_RETURN(auto b, parseBool(text));
      return std::string(b ? "true" : "false");
    }
    case OptionType::kInt: {
      TW_ASSIGN_OR_RETURN(auto i, parseInt(text));
      return std::to_string(i);
    }
    case OptionType::kText:
      return text;
  }
  return text;
}

// Compares normalised text, so a default written as "0x0" or "f" also counts as zero: declare has
// already turned it into "0" or "false".
bool isZeroDefault(OptionType type, const std::string& text) {
  switch (type) {
    case OptionType::kBool:
      return text == "false";
    case OptionType::kInt:
      return text == "0";
    case OptionType::kText:
      return text.empty();
  }
  return true;
}

}  // namespace

Status FlagSet::declare(const std::string& name, char shortForm, OptionType type,
                        const std::string& defaultText, const std::string& help) {
  TW_ASSIGN_OR_RETURN(auto norm, normalise(type, defaultText));
  Flag f{name, shortForm, type, norm, help, std::nullopt};
  // Declaring a name again replaces the earlier option and any value it held.
  flags_[name] = std::move(f);
  if (shortForm) shorts_[shortForm] = name;
  return OkStatus();
}

Status FlagSet::set(Flag& flag, const std::string& value) {
  auto norm = normalise(flag.type, value);
  if (!norm.ok()) {
    std::string flagName = flag.shortForm
                               ? sprintf("-%s, --%s", std::string(1, flag.shortForm), flag.name)
                               : "--" + flag.name;
    return Fail(
        errorf("invalid argument %s for %s flag: %s", quote(value), quote(flagName), norm.error()));
  }
  // A repeated option overwrites its value, so the last one wins; a value that fails to parse
  // leaves the earlier one in place.
  flag.value = *norm;
  return OkStatus();
}

Status FlagSet::parseLong(const std::string& arg, const std::vector<std::string>& args,
                          size_t& next) {
  std::string name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(errorf("bad flag syntax: %s", arg));
  }
  std::optional<std::string> value;
  // Splits at the first '=', so "--a=b=c" gives "b=c". "--a=" gives an empty text that still
  // counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) return Fail(errorf("unknown flag: --%s", name));
  Flag& flag = it->second;
  // A boolean does not take the next argument: "--help false" sets help to true and leaves "false"
  // as a positional argument.
  if (!value && flag.type == OptionType::kBool) value = "true";
  // The next argument is taken whatever it looks like, even when it begins with a dash.
  if (!value && next < args.size()) value = args[next++];
  if (!value) return Fail(errorf("flag needs an argument: %s", arg));
  return set(flag, *value);
}

// Walks a cluster of letters: "-hv" sets h, leaves "v" as the rest and goes round again. An option
// that needs a value takes the remaining letters, or else the next argument, which ends the
// cluster.
Status FlagSet::parseShort(const std::string& arg, const std::vector<std::string>& args,
                           size_t& next) {
  std::string shorthands = arg.substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    auto it = shorts_.find(c);
    if (it == shorts_.end()) {
      return Fail(errorf("unknown shorthand flag: '%s' in -%s", std::string(1, c), shorthands));
    }
    // declare fills both maps together, so this finds an existing entry and does not insert one.
    Flag& flag = flags_[it->second];
    std::string rest = shorthands.substr(1);
    std::optional<std::string> value;
    // A lone "=" is not a separator; an option that needs a value takes it as the value itself.
    if (rest.size() > 1 && rest[0] == '=') {
      value = rest.substr(1);
      rest.clear();
    } else if (flag.type == OptionType::kBool) {
      value = "true";
    } else if (!rest.empty()) {
      value = rest;
      rest.clear();
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return Fail(errorf("flag needs an argument: '%s' in -%s", std::string(1, c), shorthands));
    }
    TW_RETURN_IF_ERROR(set(flag, *value));
    shorthands = rest;
  }
  return OkStatus();
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A single "-" counts as positional too.
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<long>(next), args.end());
      break;
    }
    Status st = arg[1] == '-' ? parseLong(arg, args, next) : parseShort(arg, args, next);
    if (!st.ok()) return st;
  }
  return OkStatus();
}

std::optional<std::string> FlagSet::changedValue(const std::string& name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second.value;
}

// Works in two passes: the first builds the lines and finds the widest left column, the second
// pads each line so that the help texts start in one column.
std::string FlagSet::usages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const auto& [name, f] : flags_) {
    std::string line =
        f.shortForm ? sprintf("  -%s, --%s", std::string(1, f.shortForm), name) : "      --" + name;
    if (f.type == OptionType::kText) line += " string";
    if (f.type == OptionType::kInt) line += " int";
    // The NUL marks where the help begins. maxlen includes it and sidx below does not, so the
    // widest line gets one padding space between the two fixed ones, and a line two characters
    // shorter gets three.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += f.help;
    if (!isZeroDefault(f.type, f.defaultText)) {
      line += f.type == OptionType::kText ? " (default " + quote(f.defaultText) + ")"
                                          : " (default " + f.defaultText + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    size_t sidx = line.find('\0');
    out += line.substr(0, sidx);
    out += ' ';
    out += std::string(maxlen - sidx, ' ');
    out += ' ';
    out += line.substr(sidx + 1);
    out += '\n';
  }
  return out;
}

}  // namespace tarnwick::config
