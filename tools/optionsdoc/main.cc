// tarnwick-optionsdoc: prints docs/options.md, the operator's reference of every option,
// from the agent's option table: a table with the command-line name, environment
// variable, type, default and help text of each option, then the exact --help text. The
// packaging tests compare its output with the committed file and with the agent's --help.
// With --man it prints the manual page tarnwick-agent(1) from the same table instead; the
// build writes it for the package.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/bind.h"
#include "config/vantreo_config.h"
#include "runtime/agent.h"
#include "util/version.h"

namespace {

namespace config = tarnwick::config;

// These words fill the Type column. The switch has no default case, so a compiler that warns about
// unhandled enumerators points here when a new option type is added. The return after it covers a
// value outside the enumeration and leaves the cell empty.
const char* typeName(config::OptionType type) {
  switch (type) {
    case config::OptionType::kBool:
      return "boolean";
    case config::OptionType::kInt:
      return "integer";
    case config::OptionType::kText:
      return "text";
  }
  return "";
}

// Help texts are plain prose; these characters would otherwise turn into table
// separators or emphasis.
std::string escapeCell(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A help text "a|b" comes out as "a\|b" and stays in one cell. The backslash is in the set as
    // well, because one already in the text would otherwise be read as an escape for the character
    // after it. Escaping "<" stops a word in angle brackets from being taken for an HTML tag.
    if (c == '|' || c == '*' || c == '_' || c == '\\' || c == '<') out += '\\';
    out += c;
  }
  return out;
}

std::string commandLineCell(const config::OptionSpec& o) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + string&&.
  std::string cell = "`";
  cell += config::commandLineName(o.key);
  cell += '`';
  // A NUL character marks an option without a short form. With one, the cell holds two separate
  // code spans with a comma between them.
  if (o.shortForm != '\0') {
    cell += ", `-";
    cell += o.shortForm;
    cell += '`';
  }
  return cell;
}

// An empty default gets a visible marker, because two backticks with nothing between them are not
// a code span in Markdown. The marker's asterisks are meant as emphasis, so this cell must not go
// through escapeCell(). defaultText must not be null, since a std::string is built from it.
std::string defaultCell(const config::OptionSpec& o) {
  std::string text = o.defaultText;
  return text.empty() ? "*(empty)*" : "`" + text + "`";
}

// The Markdown table and the manual page both take their order from here, so the two list the
// options alike whatever the order of the option table.
std::vector<config::OptionSpec> sortedOptions() {
  // The range comes from two calls of optionTable(), so both must refer to the same container. The
  // options are copied because sorting needs a sequence that may be changed.
  std::vector<config::OptionSpec> options(config::optionTable().begin(),
                                          config::optionTable().end());
  // The order is that of the printed names, compared byte by byte, and not that of the internal
  // keys.
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
    return config::commandLineName(a.key) < config::commandLineName(b.key);
  });
  return options;
}

// Only the help text is escaped, since names and defaults stand in code spans. The second printed
// line is the separator that turns the first into a table header; both need the same number of
// columns as the rows below.
void printTable() {
  const std::vector<config::OptionSpec> options = sortedOptions();
  std::cout << "| Command line | Environment variable | Type | Default | Description |\n"
            << "|---|---|---|---|---|\n";
  for (const config::OptionSpec& o : options) {
    std::cout << "| " << commandLineCell(o) << " | `" << config::environmentName(o.key) << "` | "
              << typeName(o.type) << " | " << defaultCell(o) << " | " << escapeCell(o.help)
              << " |\n";
  }
}

// The listing exactly as the agent prints it: bound with no arguments and no environment.
std::string usageListing() {
  // The bound configuration is thrown away. Binding is run only for the usage text it writes
  // through its last argument.
  config::VantreoConfig cfg;
  std::string usage;
  // The lookup function answers null for each variable name, so the environment of the machine
  // that builds the docs cannot change the listing.
  tarnwick::Status st = config::BindConfig(
      cfg, {}, [](const std::string&) -> const char* { return nullptr; }, &usage);
  // main() calls this before it prints anything, so a failure ends the program with status 1 and
  // an empty standard output instead of half a page.
  if (!st.ok()) {
    std::cerr << "tarnwick-optionsdoc: " << st.error().message() << "\n";
    std::exit(1);
  }
  return usage;
}

// Text for a roff body line: backslashes and dashes escaped, a leading dot or quote
// made plain text.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A bare backslash starts an escape sequence in roff; "\e" prints one.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // An escaped dash is set as a real minus sign, so option names can be searched for and
      // copied from the page. A plain one may be set as a hyphen.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that starts with a dot or a single quote is a roff request and would vanish from the
  // page. The zero-width "\&" in front prevents that: ".env" becomes "\&.env".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// The fixed text here is already roff source, with its own font changes and escaped dashes, so it
// must not pass through roff(); texts taken from the agent and its option table do. The date field
// of the title line is empty, which keeps the output the same from one day to the next.
void printManPage() {
  std::cout << ".TH TARNWICK\\-AGENT 1 \"\" \"tarnwick\\-agent " << tarnwick::kAgentVersion
            << "\" \"User Commands\"\n"
            << ".SH NAME\ntarnwick\\-agent \\- index robot recordings and import them to the "
               "Tarnwick platform\n"
            << ".SH SYNOPSIS\n.B tarnwick\\-agent\n[\\fIOPTION\\fR]...\n.br\n"
            << ".B tarnwick\\-agent backup\n\\fIDESTINATION\\fR [\\fIOPTION\\fR]...\n"
            << ".SH DESCRIPTION\n"
            << roff(tarnwick::runtime::kHelpIntro) << "\n.PP\n"
            << "It indexes MCAP and ROS bag 2.0 recordings into a local SQLite database "
               "(controller.db in the folder given by \\fB\\-\\-vardir\\fR), lists them over a "
               "local HTTP API, reports them to the platform, uploads the ones users ask for, "
               "deletes recordings past their retention period and exports Prometheus "
               "metrics. It writes one JSON log line per event on standard error, or to the "
               "systemd journal when standard error is the journal.\n.PP\n"
            << "Every option can also be given as an environment variable: the option's name in "
               "upper case with underscores for dashes (\\fB\\-\\-storage\\-root\\fR is "
               "\\fBSTORAGE_ROOT\\fR). The command line wins over the environment, the "
               "environment over the default. A file \\fI.env\\fR in the working directory "
               "seeds the environment.\n"
            << ".SH COMMANDS\n.TP\n\\fBbackup\\fR \\fIDESTINATION\\fR\n"
            << "Writes a consistent copy of the index database to \\fIDESTINATION\\fR, safe "
               "while the agent runs, and exits. Run it as the database's owner.\n"
            << ".SH OPTIONS\n";
  // Each option becomes one tagged paragraph: the line after ".TP" is the tag, the lines after
  // that the indented text.
  for (const config::OptionSpec& o : sortedOptions()) {
    std::cout << ".TP\n";
    if (o.shortForm != '\0') std::cout << "\\fB\\-" << o.shortForm << "\\fR, ";
    // The dashes are added before escaping, so they are escaped together with those in the name:
    // "--storage-root" becomes "\-\-storage\-root".
    std::cout << "\\fB" << roff("--" + config::commandLineName(o.key)) << "\\fR";
    // A boolean option gets no value placeholder, as neither of these two tests matches it.
    if (o.type == config::OptionType::kInt) std::cout << " \\fIint\\fR";
    if (o.type == config::OptionType::kText) std::cout << " \\fIstring\\fR";
    // The help text starts a new line, the place where a leading dot would count as a request, so
    // it relies on the guard in roff().
    std::cout << "\n"
              << roff(o.help) << "\n.br\nEnvironment: \\fB" << roff(config::environmentName(o.key))
              << "\\fR";
    // An empty default drops the whole clause here, while the Markdown table shows a marker for
    // it.
    if (std::strlen(o.defaultText) > 0) std::cout << "; default: " << roff(o.defaultText);
    std::cout << ".\n";
  }
  std::cout << ".SH ENVIRONMENT\n"
            << "Read from the real environment at start only (not from \\fI.env\\fR):\n.TP\n"
            << "\\fBLOG_DEBUG\\fR\n\\fBtrue\\fR turns on DEBUG log lines.\n.TP\n"
            << "\\fBPROMETHEUS_METRICS_NAMESPACE\\fR, \\fBPROMETHEUS_METRICS_SUBSYSTEM\\fR\n"
               "Prefixes of every metric name.\n"
            << ".SH EXIT STATUS\n0 after \\fB\\-\\-help\\fR, \\fB\\-\\-version\\fR or a "
               "backup; 1 after a fatal start\\-up failure (one FATAL log line) or when the "
               "local API stops serving; 2 after a command\\-line error.\n"
            << ".SH FILES\n.TP\n\\fI/etc/tarnwick/agent.env\\fR\n"
               "Settings and tokens of the systemd unit.\n.TP\n"
               "\\fI/var/lib/tarnwick\\-agent/controller.db\\fR\nThe index database of the "
               "systemd unit.\n.TP\n\\fI/usr/share/tarnwick\\-agent/agent.env.example\\fR\n"
               "The example environment file.\n"
            << ".SH SEE ALSO\n\\fBtarnwick\\-summarize\\fR(1), \\fBjournalctl\\fR(1); the "
               "operator guide in \\fI/usr/share/doc/tarnwick\\-agent/\\fR.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at. With anything else there, or nothing, the Markdown
  // reference is printed.
  if (argc > 1 && std::strcmp(argv[1], "--man") == 0) {
    printManPage();
    return 0;
  }
  // The listing is fetched ahead of the first output because usageListing() may end the process.
  std::string usage = usageListing();
  std::cout << "# Options\n\n"
            << "<!-- Generated by tarnwick-optionsdoc from the agent's option table; do not "
               "edit.\n     Regenerate with `ninja -C build docs-options`. -->\n\n"
            << "Every option can be given as a command-line flag or as an environment variable.\n"
            << "For each option the agent takes, in this order: the value given on the command\n"
            << "line; the environment variable, when it is set and not empty; the default.\n"
            << "Before reading the options the agent loads the file `.env` from its working\n"
            << "directory, if there is one: each `NAME=value` line in it sets the variable\n"
            << "`NAME` unless the environment already has a variable of that name (even an\n"
            << "empty one).\n\n"
            << "Environment values are read leniently: a boolean is true for `1`, `t`, `T`,\n"
            << "`TRUE`, `true` or `True` and false for anything else; an integer accepts the\n"
            << "prefixes `0x`, `0o`, `0b` and a leading `0` (octal), and text that is not a\n"
            << "number reads as 0. On the command line a value that does not parse is an error\n"
            << "(exit status 2).\n\n"
            << "Exit statuses: 0 after `--help` or `--version`; 1 after a fatal start-up\n"
            << "failure (one `FATAL` log line) or when the recordings server stops serving; 2\n"
            << "after a command-line error.\n\n"
            << "Intervals are in seconds. Three variables are read directly from the real\n"
            << "environment when the process starts (a `.env` file does not set them):\n"
            << "`LOG_DEBUG` (`true` turns on DEBUG log lines), `PROMETHEUS_METRICS_NAMESPACE`\n"
            << "and `PROMETHEUS_METRICS_SUBSYSTEM` (prefixes of every metric name, see\n"
            << "[metrics.md](metrics.md)).\n\n";
  printTable();
  // The usage text is followed directly by the closing fence, so it has to end with its own
  // newline for the fence to start a line.
  std::cout << "\n## `--help`\n\n"
            << "`tarnwick-agent --help` prints this on standard error:\n\n"
            << "```text\n"
            << tarnwick::runtime::kHelpIntro << "\n\n"
            << tarnwick::runtime::kHelpEnv << "\n\n"
            << usage << "```\n";
  return 0;
}
