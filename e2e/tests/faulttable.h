// The table of faults the chain has been mended for, each at four moments of a copy job, as Tolvi's
// user meets them: a job typed at the keyboard (30 copies from tray 1), the fault at its moment
// (reached from copier-sim's state on its control socket, never from a clock), then two jobs whose
// quantity and tray are changed by their Alt chords first, each different from the one before.
// Every job's end words are checked against copier-sim's record of that job (the word table of
// jobwords.h), and the two next jobs must be heard complete and made as typed. Shared by the
// test command's cells (faulttable_test.cpp) and bench/faulttable, which runs the whole table.
#pragma once

#include <string>
#include <vector>

#include "Run.h"

namespace faulttable {

enum class Moment {
  betweenJobs,  // the job before heard complete, the copier idle
  afterF10,     // as soon as "The copy job is sent." is heard
  midCopies,    // the copier has made the job's first copy
  lastCopy,     // the copier has made all of the job's copies but the last
};
inline const std::vector<Moment> kMoments{Moment::betweenJobs, Moment::afterF10, Moment::midCopies,
                                          Moment::lastCopy};
const char* Name(Moment moment);  // "between jobs", ...
const char* Key(Moment moment);   // "between", "after-f10", "mid-copies", "last-copy"

enum class Kind {
  copierOff,   // copier-sim killed, started again once Tolvi says the copier is not responding
  kill,        // a program of the chain killed: Tolvi starts the chain again
  linkLost,    // `link down`, `link up` once Tolvi says the copier is not responding
  stop,        // a program of the chain stopped (SIGSTOP) for a time, then let go on
  notifyLost,  // `notify lose` until the copier has ended the job it meets, then `notify send`
  call,        // one call of the copy job lost or late (`call NAME=...`), from the moment on
};

struct Fault {
  std::string name;
  Kind kind;
  const char* program = nullptr;  // kill, stop: the program's process name
  int stopMs = 0;                 // stop: how long
  const char* call = nullptr;     // call: the call's name
  const char* how = nullptr;      // call: lose-next (the call lost on its way), drop (its answer
                                  // lost), late:MS
  // The PC loses the copier with it: only then may a job's end be said not known.
  bool losesCopier = false;
  // It cuts nothing: the job it meets must complete.
  bool cutsNothing = false;
};
// Every fault of the table, in its order.
const std::vector<Fault>& Faults();

struct Cell {
  const Fault* fault;
  Moment moment;
  std::string Name() const;  // "copier-off@mid-copies"
};
// Every cell: each fault at each moment.
std::vector<Cell> AllCells();
// The cell named "fault@moment"; its fault null when there is none.
Cell FindCell(const std::string& name);

// The run a cell needs: the copier's step slow enough (200 ms a copy) for its moments to be met.
e2e::RunOptions Options();

// One job of a cell as it went.
struct JobResult {
  std::string role;  // "the job before", "the fault's job", "next job 1", ...
  int copies = 0, tray = 0;
  std::vector<std::string> heard;  // what Tolvi said of it (its states, ends, the copier's loss and return)
  std::string copier;              // copier-sim's record of it
  std::string wrong;               // why its words were untrue or it was not made as typed; "" when true
};

struct CellResult {
  std::string cell;
  bool passed = false;
  double seconds = 0;
  // When the end of the job the fault met was told (its last end word heard, Tolvi ready to copy),
  // from the fault's lift (the program let go on, the copier on again, the link up, a killed
  // program's loss heard, notifications sent again, a call fault's call had by the copier); 0 when
  // it was told before, -1 when it was not.
  double endAfterLift = -1;
  std::string fault;    // what was done, and when
  std::string trouble;  // why the cell could not go on (a moment missed, keys not heard ...)
  std::vector<JobResult> jobs;
  // The cell's report: its verdict, the fault, each job with its words, the copier's record and
  // whether they were true.
  std::string Report() const;
  // Why it failed, on one line ("" when it passed).
  std::string Why() const;
};

// Runs the cell on a run that has just started (Tolvi ready to copy or on its way to it). Leaves
// the run with Tolvi open; the caller closes it.
CellResult RunCell(e2e::Run& run, const Cell& cell);

}  // namespace faulttable
