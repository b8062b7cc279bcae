// Runs the fault table (e2e/tests/faulttable.h): each cell, a fault at a moment of a job typed at
// Tolvi's keyboard, on a run of its own, with every end word checked against copier-sim's record
// and two jobs after it made as typed. Prints each cell's report (the words heard, the copier's
// record, true or false, the next jobs) and then the table, with the load average.
//
//   faulttable_bench [--shards N] [--cells NAME,...] [--out DIR]
//
// --shards (FAULTTABLE_SHARDS, 2): as many programs side by side, each running every N-th cell on
// runs of its own; --cells (FAULTTABLE_CELLS): only the cells named ("copier-off@mid-copies"), the
// faults ("copier-off") or the moments ("mid-copies"); --out (FAULTTABLE_OUT): where each shard's
// output and results go (a new folder under /tmp). A cell whose moment the copier passed before its
// steps were held is run again once. Exit status 1 when any cell is false.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Desktop.h"
#include "Run.h"
#include "benchsettings.h"
#include "faulttable.h"

extern char** environ;

namespace {

using benchsettings::Setting;

std::vector<faulttable::Cell> Chosen(const std::string& names) {
  std::vector<std::string> wanted;
  std::istringstream in(names);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) wanted.push_back(name);
  std::vector<faulttable::Cell> cells;
  for (const faulttable::Cell& c : faulttable::AllCells()) {
    const bool match = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                         return w == c.Name() || w == c.fault->name || w == faulttable::Key(c.moment);
                       });
    if (match) cells.push_back(c);
  }
  return cells;
}

// One cell on a run of its own; its result line ("cell \t verdict \t seconds \t why").
std::string RunOne(const faulttable::Cell& cell) {
  for (int attempt = 0;; ++attempt) {
    e2e::Run run(faulttable::Options());
    std::string error;
    if (!run.Start(&error)) {
      std::printf("%s: the run did not start: %s\n", cell.Name().c_str(), error.c_str());
      return cell.Name() + "\tnot run\t0\tthe run did not start";
    }
    const faulttable::CellResult r = faulttable::RunCell(run, cell);
    const bool missed = r.trouble.rfind("the moment was missed", 0) == 0;
    std::printf("%s   [load %s]\n", r.Report().c_str(), benchsettings::LoadAverage().c_str());
    if (!r.passed) {
      run.KeepFolder();
      std::printf("  logs kept in %s\n", run.Chain().Folder().c_str());
    }
    run.CloseTolvi();
    run.WaitTolvi();
    std::string left;
    if (!run.CheckEnd(&left)) std::printf("  left at Tolvi's close: %s\n", left.c_str());
    std::fflush(stdout);
    if (missed && attempt == 0) {
      std::printf("%s: run again\n", cell.Name().c_str());
      continue;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    std::string why = r.Why();
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::replace(why.begin(), why.end(), '\t', ' ');
    return cell.Name() + "\t" + (r.passed ? "true" : missed ? "missed" : "FALSE") + "\t" + seconds + "\t" + why;
  }
}

// The table from the result lines: a row per fault, a column per moment.
int Table(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> verdict;
  std::vector<std::string> failed;
  std::vector<double> seconds;
  int falseCells = 0, trueCells = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string cell, v, s, why;
    std::getline(in, cell, '\t');
    std::getline(in, v, '\t');
    std::getline(in, s, '\t');
    std::getline(in, why);
    verdict[cell] = v;
    if (v == "true") {
      ++trueCells;
      seconds.push_back(std::atof(s.c_str()));
    } else {
      ++falseCells;
      failed.push_back(cell + ": " + v + (why.empty() ? "" : ": " + why));
    }
  }
  std::printf("\n%-22s", "fault \\ moment");
  for (faulttable::Moment m : faulttable::kMoments) std::printf(" %-17s", faulttable::Name(m));
  std::printf("\n");
  for (const faulttable::Fault& f : faulttable::Faults()) {
    std::printf("%-22s", f.name.c_str());
    for (faulttable::Moment m : faulttable::kMoments) {
      const auto v = verdict.find(f.name + "@" + faulttable::Key(m));
      std::printf(" %-17s", v == verdict.end() ? "-" : v->second.c_str());
    }
    std::printf("\n");
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("\n%d cells true, %d not", trueCells, falseCells);
  if (!seconds.empty())
    std::printf("; a true cell took %.1f s (median), %.1f s at most", seconds[seconds.size() / 2], seconds.back());
  std::printf("   [load %s]\n", benchsettings::LoadAverage().c_str());
  for (const std::string& f : failed) std::printf("  %s\n", f.c_str());
  return falseCells == 0 ? 0 : 1;
}

// The shards as programs of their own, side by side; the table from their results.
int Shards(int shards, const std::string& cells, size_t cellCount, const std::string& out) {
  std::vector<pid_t> pids;
  bool failed = false;
  for (int k = 1; k <= shards; ++k) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = out + "/shard-" + std::to_string(k) + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{"faulttable_bench", "--shard", std::to_string(k) + "/" + std::to_string(shards),
                                  "--out", out, "--cells", cells};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int err = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ); err == 0) {
      pids.push_back(pid);
    } else {
      std::printf("faulttable_bench: shard %d could not be started: %s\n", k, std::strerror(err));
      failed = true;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  std::printf("fault table: %d shards side by side, their output in %s   [load %s]\n", shards, out.c_str(),
              benchsettings::LoadAverage().c_str());
  std::fflush(stdout);
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("faulttable_bench: a shard ended with status %d\n", status);
      failed = true;
    }
  }
  std::vector<std::string> lines;
  for (int k = 1; k <= shards; ++k) {
    std::ifstream log(out + "/shard-" + std::to_string(k) + ".log");
    std::printf("\n==== shard %d of %d ====\n%s", k, shards,
                std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()).c_str());
    std::ifstream results(out + "/shard-" + std::to_string(k) + ".results");
    for (std::string line; std::getline(results, line);) lines.push_back(line);
  }
  const int table = Table(lines);
  if (lines.size() < cellCount) {
    std::printf("faulttable_bench: %zu of %zu cells were not run\n", cellCount - lines.size(), cellCount);
    failed = true;
  }
  return failed ? 1 : table;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) {
      std::printf("faulttable_bench: %s is not installed; nothing run\n", program);
      return 0;
    }
  }
  const std::string cellNames = Setting(argc, argv, "cells", "FAULTTABLE_CELLS");
  const std::vector<faulttable::Cell> cells = Chosen(cellNames);
  if (cells.empty()) {
    std::printf("faulttable_bench: no cell is named %s; the faults:", cellNames.c_str());
    for (const faulttable::Fault& f : faulttable::Faults()) std::printf(" %s", f.name.c_str());
    std::printf("; the moments:");
    for (faulttable::Moment m : faulttable::kMoments) std::printf(" %s", faulttable::Key(m));
    std::printf("\n");
    return 2;
  }
  std::string out = Setting(argc, argv, "out", "FAULTTABLE_OUT");
  if (out.empty()) {
    std::string dir = "/tmp/faulttable-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return 2;
    out = dir;
  }
  std::error_code made;
  std::filesystem::create_directories(out, made);
  if (made) {
    std::printf("faulttable_bench: the out folder %s cannot be made: %s\n", out.c_str(), made.message().c_str());
    return 2;
  }
  const std::string shard = Setting(argc, argv, "shard", "");
  if (shard.empty()) {
    const std::string n = Setting(argc, argv, "shards", "FAULTTABLE_SHARDS");
    const int shards = std::clamp(n.empty() ? 2 : std::atoi(n.c_str()), 1, static_cast<int>(cells.size()));
    if (shards > 1) return Shards(shards, cellNames, cells.size(), out);
  }
  // This program's share: every n-th cell from the k-th.
  int k = 1, n = 1;
  if (!shard.empty() && std::sscanf(shard.c_str(), "%d/%d", &k, &n) != 2) return 2;
  std::printf("fault table: %zu cells%s   [load %s]\n", cells.size(),
              n > 1 ? (", shard " + std::to_string(k) + " of " + std::to_string(n)).c_str() : "", benchsettings::LoadAverage().c_str());
  std::fflush(stdout);
  std::vector<std::string> lines;
  std::ofstream results(out + "/shard-" + std::to_string(k) + ".results");
  if (!results) {
    std::printf("faulttable_bench: %s/shard-%d.results cannot be written\n", out.c_str(), k);
    return 2;
  }
  for (size_t i = static_cast<size_t>(k - 1); i < cells.size(); i += static_cast<size_t>(n)) {
    lines.push_back(RunOne(cells[i]));
    results << lines.back() << "\n" << std::flush;
  }
  if (n > 1) return 0;
  return Table(lines);
}
