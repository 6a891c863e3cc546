// The journal as the line writer's second form: when standard error is connected to the
// systemd journal (JOURNAL_STREAM names its device and inode), each line goes to the
// journal as one entry through libsystemd, MESSAGE being the JSON line exactly as it would
// be written to standard error, with PRIORITY from its severity and the context's tags as
// fields of their own, so that "journalctl -p err" and field matches work. Elsewhere
// nothing changes. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "util/context.h"

namespace tarnwick::logging {

// True when journalStream (the JOURNAL_STREAM value, "DEVICE:INODE") names the file that
// fd is open on.
bool streamIsJournal(const char* journalStream, int fd);

// Syslog priority of a severity: FATAL 2, ERROR 3, WARN 4, INFO 6, DEBUG 7.
int journalPriority(Severity severity);

// The journal field name of a tag: "TARNWICK_" and the key in upper case, every character
// other than a letter or digit as "_", at most 64 characters in all.
std::string journalFieldName(std::string_view key);

// The fields of one entry: MESSAGE=line, PRIORITY=, SYSLOG_IDENTIFIER=identifier, then one
// field per tag (later tags of the same key win, as in the line), its value as the line
// holds it as text.
std::vector<std::string> journalFields(const Tags& tags, Severity severity, std::string_view line,
                                       std::string_view identifier);

}  // namespace tarnwick::logging
