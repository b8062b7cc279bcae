/*
 * Samples the memory and run state of a run's processes from /proc, judges the memory, and
 * collects sanitizer reports and what was added to log files. Sample feeds Record, which keeps a
 * history by pid in `seen_`; OverBound, Growing, StoppedThrough and Figures read that history and
 * take no samples themselves, so they know only what was sampled before. FloodBegins and FloodOver
 * bracket a flood, whose memory is kept out of the growth figures. NewReports notes the paths it
 * has dealt with in `reported_`, which ReportPending skips. Mark and Keep stand apart: sizes taken
 * earlier tell Keep where the new bytes of each file start.
 */
#include "Watch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Chain.h"

namespace soak {

namespace fs = std::filesystem;

namespace {

// The programs whose memory is watched; helpers and buses come and go.
const char* const kWatched[] = {"Tolvi",          "HalbrinClient", "TarnelClientLib",
                                "TarnelMachSvcs", "copier-sim",    "logview"};

// Reads the status file word by word, dropping the rest of each line that is not VmRSS. The result
// stays -1 when the process is gone or has no such line (a zombie has none), and Sample then
// records nothing, so the last real figure stands.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      break;
    }
    in.ignore(1 << 16, '\n');
  }
  return kb;
}

// Stopped by a signal (a soak fault's SIGSTOP), or traced: state T or t in /proc/PID/stat.
bool Stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program's name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // looked for: in "12 (a) b) T 1" the state is two characters after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

// Callers may call this far more often than it samples: within 2 s of the last sample it returns
// at once. One `now` serves all processes of a sample, though their states are read slightly
// later.
void Watch::Sample(const std::string& runtimeFolder) {
  const Clock::time_point now = Clock::now();
  if (runtimeFolder.empty() || now - sampled_ < std::chrono::seconds(2)) return;
  sampled_ = now;
  for (const chain::RunProcess& p : chain::ProcessesOf(runtimeFolder)) {
    if (std::find(std::begin(kWatched), std::end(kWatched), p.program) == std::end(kWatched))
      continue;
    const long kb = RssKb(p.pid);
    if (kb >= 0) Record(p.pid, p.program, now, kb, Stopped(p.pid));
  }
  // The cycles of every process of the run, the helpers the soak named among them.
  for (const chain::RunProcess& p : chain::ProcessesOf(runtimeFolder)) {
    // The first cycle is set once and the last one moves on with each sample, so Cycles can give
    // the span even of a process whose memory is not watched.
    auto [it, added] = cycles_.try_emplace(p.pid, cycle_, cycle_);
    it->second.second = cycle_;
  }
}

// Keeps two times for a process: `first` to `last` is its sampled life, `ran` only the part it was
// not stopped in. Settling and the wait after a flood go by `ran`, so a long stop does not use
// them up.
void Watch::Record(pid_t pid, const std::string& program, Clock::time_point now, long kb,
                   bool stopped) {
  Process& s = seen_[pid];
  if (s.program.empty()) {
    s.program = program;
    s.first = now;
    names_[pid] = program;
    // A process first seen during a flood has missed FloodBegins, so it is marked here; otherwise
    // its flooded memory would count as growth.
    s.flooding = floodOn_ && TakesFloods(program);
  } else if (!stopped) {
    // The whole gap since the last sample counts as run when this sample finds the process
    // running; a gap that ends in a stop adds nothing.
    s.ran += now - s.last;
  }
  s.last = now;
  s.lastKb = kb;
  // These times are the evidence StoppedThrough looks through later.
  if (!stopped) s.runningAt.push_back(now);
  s.maxKb = std::max(s.maxKb, kb);
  // Settled: after half a minute of running, past the first configuration and job (a process
  // stopped early would otherwise settle at the little it had then).
  if (s.settledKb < 0 && s.ran >= kSettle) s.settledKb = kb;
  if (s.flooding || s.ran < s.growthAfter) return;
  if (!s.inStretch) {
    // A new stretch starts at the first sample after settling or after a flood, so minutes from
    // before and after a flood are never compared with each other.
    s.stretches.push_back({now, {}});
    s.inStretch = true;
  }
  Stretch& stretch = s.stretches.back();
  const auto minute = static_cast<size_t>(
      std::chrono::duration_cast<std::chrono::minutes>(now - stretch.from).count());
  // Minutes that had no sample are filled with this reading, which leaves no gaps in the row: with
  // one minute held and a sample at 190 s, minutes 1, 2 and 3 all start at `kb`.
  if (stretch.minuteLowKb.size() <= minute) stretch.minuteLowKb.resize(minute + 1, kb);
  stretch.minuteLowKb[minute] = std::min(stretch.minuteLowKb[minute], kb);
}

bool Watch::TakesFloods(const std::string& program) {
  return program == "TarnelClientLib" || program == "TarnelMachSvcs";
}

// Ends the current stretch of the programs that take floods; Record opens no other until FloodOver
// has been called and the process has run for `kSettle` more.
void Watch::FloodBegins() {
  floodOn_ = true;
  for (auto& [pid, s] : seen_) {
    if (!TakesFloods(s.program)) continue;
    s.flooding = true;
    s.inStretch = false;
  }
}

void Watch::FloodOver() {
  floodOn_ = false;
  for (auto& [pid, s] : seen_) {
    if (!s.flooding) continue;
    s.flooding = false;
    ++s.floods;
    s.growthAfter = s.ran + kSettle;
  }
}

// Returns "" when no sample speaks against the stop, which includes a process that was never
// sampled. For a stop from 10 s to 20 s, a running sample at 14 s gives "4.0 s into its 10.0 s".
std::string Watch::StoppedThrough(pid_t pid, Clock::time_point from, Clock::time_point to) const {
  const auto it = seen_.find(pid);
  if (it == seen_.end()) return "";
  constexpr auto kMargin = std::chrono::milliseconds(500);
  for (const Clock::time_point t : it->second.runningAt) {
    // Samples within half a second of either end are left out: the state is read a little after
    // the sample's time, so one timed just before the lift may already show the process running.
    if (t <= from + kMargin || t >= to - kMargin) continue;
    char text[120];
    std::snprintf(text, sizeof text, "it was found running %.1f s into its %.1f s",
                  std::chrono::duration<double>(t - from).count(),
                  std::chrono::duration<double>(to - from).count());
    return text;
  }
  return "";
}

// Adds up over stretches, skipping the first `from` minutes of this one. Lows of 100, 101, 103 and
// 90 KiB from 0 leave out the 90 as incomplete: 2 compared, 2 rose, 3 KiB grown. From 1 it is 1
// compared, 1 rose, 2 KiB.
void Watch::Growth::Add(const Stretch& s, size_t from) {
  // Complete minutes only: the last one is still being sampled (or was cut by a flood or the end).
  if (s.minuteLowKb.size() < from + 2) return;
  const size_t minutes = s.minuteLowKb.size() - 1;
  for (size_t i = from + 1; i < minutes; ++i) {
    ++compared;
    rose += s.minuteLowKb[i] > s.minuteLowKb[i - 1] ? 1 : 0;
  }
  grownKb += s.minuteLowKb[minutes - 1] - s.minuteLowKb[from];
}

std::string Watch::Cycles(pid_t pid) const {
  const auto it = cycles_.find(pid);
  if (it == cycles_.end()) return "not seen in a cycle";
  if (it->second.first == it->second.second)
    return "lived in cycle " + std::to_string(it->second.first);
  return "lived in cycles " + std::to_string(it->second.first) + "-" +
         std::to_string(it->second.second);
}

// Returns only what is newly found: a process is named once, by `growing`, and a program across
// its restarts once, by `programsGrowing_`. The sums are built anew from `seen_` at each call, so
// calling it repeatedly counts nothing twice.
std::vector<std::string> Watch::Growing(int growthMb) {
  std::vector<std::string> growing;
  const auto line = [&](const std::string& who, const Growth& g, const std::string& since) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s: its lowest RSS rose in %d of %d minutes%s, by %.1f MiB in all "
                  "(bound: %d MiB over %d minutes or more)",
                  who.c_str(), g.rose, g.compared, since.c_str(), Mb(g.grownKb), growthMb,
                  kGrowthMinutes);
    growing.push_back(text);
  };
  std::map<std::string, std::pair<Growth, int>> programs;  // across restarts, and the processes
  for (auto& [pid, s] : seen_) {
    Growth g;
    for (const Stretch& stretch : s.stretches) g.Add(stretch, 0);
    // Across restarts each process's first minute after it settled is its warm-up (its first job
    // may come only then): what a leak adds shows in every minute after.
    Growth life;
    // Only the first stretch loses its first minute; later ones follow a flood, when the process
    // is already warm.
    for (size_t i = 0; i < s.stretches.size(); ++i) life.Add(s.stretches[i], i == 0 ? 1 : 0);
    if (life.compared > 0) {
      programs[s.program].first.compared += life.compared;
      programs[s.program].first.rose += life.rose;
      programs[s.program].first.grownKb += life.grownKb;
      // Counts only processes that lived long enough to have minutes to compare, so the two needed
      // below both contributed to the sum.
      ++programs[s.program].second;
    }
    // A program one of whose processes is found growing is not found again across its restarts.
    if (s.growing) programsGrowing_.insert(s.program);
    if (s.growing || !g.Leaks(growthMb)) continue;
    programsGrowing_.insert(s.program);
    s.growing = true;
    line(s.program + " " + std::to_string(pid), g,
         s.floods > 0 ? " outside its " + std::to_string(s.floods) + " floods" : "");
  }
  if (!acrossRestarts_) return growing;
  // Runs after all processes were looked at, when `programsGrowing_` already holds every program
  // with a process found growing by itself.
  for (const auto& [program, found] : programs) {
    const auto& [g, processes] = found;
    if (processes < 2 || programsGrowing_.count(program) != 0 || !g.Leaks(growthMb)) continue;
    programsGrowing_.insert(program);
    line(program + " (" + std::to_string(processes) + " processes, one after another)", g,
         ", each over its own life");
  }
  return growing;
}

// True while a report not yet taken up is still being written: changed less than 10 s ago and
// without its summary. NewReports passes over such a file for the same reasons, so waiting for
// false first keeps a report from being missed.
bool Watch::ReportPending() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(reports_, ec)) {
    if (reported_.count(e.path().string()) != 0) continue;
    std::error_code timeError;
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(e.path(), timeError);
    if (age < std::chrono::seconds(10) &&
        chain::ReadFile(e.path().string()).find("SUMMARY:") == std::string::npos)
      return true;
  }
  return false;
}

std::vector<std::string> Watch::OverBound(int slackMb) {
  std::vector<std::string> over;
  for (auto& [pid, s] : seen_) {
    // Judges the last sample, not the highest, and only once a settled figure exists. Settled at
    // 100 MiB with a slack of 64, the process is over above 264 MiB, and is reported once.
    if (s.over || s.settledKb < 0 || s.lastKb <= 2 * s.settledKb + slackMb * 1024L) continue;
    s.over = true;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s %d: RSS %.0f MiB, settled at %.0f MiB (bound: twice that and %d MiB)",
                  s.program.c_str(), static_cast<int>(pid), Mb(s.lastKb), Mb(s.settledKb), slackMb);
    over.push_back(line);
  }
  return over;
}

std::vector<std::string> Watch::NewReports() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(reports_, ec)) {
    const std::string path = e.path().string();
    if (reported_.count(path) != 0) continue;
    // Complete once it has its summary, or nothing was added to it for 10 s.
    const std::string text = chain::ReadFile(path);
    std::error_code timeError;
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(e.path(), timeError);
    if (text.find("SUMMARY:") == std::string::npos && age < std::chrono::seconds(10)) continue;
    // Noted before its content is judged, so a file that holds no error is not read again at the
    // next call.
    reported_.insert(path);
    // LeakSanitizer also writes the suppressions it used at a clean exit: no report.
    if (text.find("ERROR:") == std::string::npos &&
        text.find("runtime error") == std::string::npos &&
        text.find("WARNING:") == std::string::npos)
      continue;
    // The sanitizers end a log's name with a dot and the pid; the 1 steps over the dot. A process
    // that ended before it was sampled has no name in `names_` and is called "process".
    const pid_t pid = std::atoi(e.path().extension().string().c_str() + 1);
    const auto named = names_.find(pid);
    std::string what;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR:") != std::string::npos ||
          line.find("runtime error") != std::string::npos ||
          line.find("WARNING:") != std::string::npos || line.find("SUMMARY:") != std::string::npos)
        what += (what.empty() ? "" : " / ") + line;
    }
    found.push_back((named == names_.end() ? std::string("process") : named->second) + " " +
                    std::to_string(pid) + " (" + Cycles(pid) + "): " + what + " (" + path + ")");
  }
  return found;
}

std::string Watch::Figures() const {
  std::string all;
  for (const char* program : kWatched) {
    int count = 0;
    long settledMax = 0, maxKb = 0;
    const Process* longest = nullptr;
    for (const auto& [pid, s] : seen_) {
      if (s.program != program) continue;
      ++count;
      settledMax = std::max(settledMax, s.settledKb);
      maxKb = std::max(maxKb, s.maxKb);
      // The longest-lived goes by sampled life, stopped time included.
      if (longest == nullptr || s.last - s.first > longest->last - longest->first) longest = &s;
    }
    if (count == 0) continue;
    const double minutes =
        std::chrono::duration<double>(longest->last - longest->first).count() / 60.0;
    char line[300];
    std::snprintf(
        line, sizeof line,
        "  %-16s %3d processes; settled at most %6.1f MiB, highest %6.1f MiB; the longest-lived "
        "(%.1f min): %.1f MiB settled, %.1f MiB at its last sample\n",
        program, count, Mb(settledMax), Mb(maxKb), minutes, Mb(longest->settledKb),
        Mb(longest->lastKb));
    // Without a settled figure the line above would print the -1 as memory, so it is written over.
    if (longest->settledKb < 0) {
      std::snprintf(line, sizeof line,
                    "  %-16s %3d processes, none lived 30 s; highest %6.1f MiB\n", program, count,
                    Mb(maxKb));
    }
    all += line;
  }
  return all;
}

Marks Mark(const std::string& folder) {
  Marks marks;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code sizeError;
    if (e.is_regular_file(sizeError)) marks[e.path().filename().string()] = e.file_size(sizeError);
  }
  return marks;
}

// Copies what each file gained since `marks`: marked at 500 bytes and now 800, the last 300. A
// file that is new, or now smaller than its mark and so begun again, is copied whole.
void Keep(const std::string& folder, const Marks& marks, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& [name, size] : Mark(folder)) {
    const auto mark = marks.find(name);
    const std::uintmax_t from = mark != marks.end() && mark->second <= size ? mark->second : 0;
    // Nothing was added, or the file is empty: no file is made for it in `to`.
    if (from == size) continue;
    std::ifstream in(folder + "/" + name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::ofstream(to + "/" + name, std::ios::binary) << in.rdbuf();
  }
}

}  // namespace soak
