/*
 * Builds the process_* metrics from /proc, sysconf and the descriptor limit, reading everything
 * afresh on each call. processMetricsText collects the raw readings through the helpers, converts
 * ticks and pages to seconds and bytes, and appends one family at a time. If the stat line cannot
 * be read, the four families that depend on it are left out, while the two descriptor families are
 * still written.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "metrics/metrics.h"
#include "util/file_descriptor.h"

namespace tarnwick::metrics {
namespace {

// Values as the kernel gives them: times in clock ticks, vsize in bytes, rss in pages. They count
// only when ok is true.
struct ProcStat {
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsize = 0, rssPages = 0;
  bool ok = false;
};

ProcStat readStat() {
  ProcStat s;
  std::ifstream f("/proc/self/stat");
  std::string line;
  if (!std::getline(f, line)) return s;
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream in(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string tok;
  while (in >> tok)
    fields.push_back(tok);
  // fields[0] is field 3 (state); utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) return s;
  // The index is the field number minus 3, so starttime, field 22, is fields[19].
  s.utimeTicks = std::stod(fields[11]);
  s.stimeTicks = std::stod(fields[12]);
  s.startTicks = std::stod(fields[19]);
  s.vsize = std::stod(fields[20]);
  s.rssPages = std::stod(fields[21]);
  s.ok = true;
  return s;
}

double bootTime() {
  std::ifstream f("/proc/stat");
  std::string key;
  double value = 0;
  while (f >> key) {
    if (key == "btime") {
      f >> value;
      return value;
    }
    // Skips the rest of the line so that the next read starts at a key; the limit leaves room for
    // very long lines.
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

double openFds() {
  DirStream d = DirStream::open("/proc/self/fd");
  if (!d.valid()) return 0;
  double n = 0;
  while (dirent* e = ::readdir(d.get())) {
    // Leaves out the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  return n - 1;  // the directory stream's own descriptor
}

// The type is a parameter, so this also writes the counter. The help text goes out unescaped and
// must hold no newline or backslash.
void gauge(std::string& out, const char* name, const char* help, const char* type, double v) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + " " + formatValue(v) + "\n";
}

}  // namespace

std::string processMetricsText() {
  std::string out;
  ProcStat st = readStat();
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Zeroed first, so a failed getrlimit reports 0 rather than an indeterminate value.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (st.ok) {
    gauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          "counter", (st.utimeTicks + st.stimeTicks) / ticks);
  }
  gauge(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
        static_cast<double>(lim.rlim_cur));
  gauge(out, "process_open_fds", "Number of open file descriptors.", "gauge", openFds());
  if (st.ok) {
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
          st.rssPages * page);
    // The start is stored as ticks since boot: with 100 ticks a second, 250 ticks place it 2.5
    // seconds after the boot time.
    gauge(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", "gauge",
          bootTime() + st.startTicks / ticks);
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", st.vsize);
  }
  return out;
}

}  // namespace tarnwick::metrics
