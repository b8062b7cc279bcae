// The cells of the fault table (faulttable.h) that found faults in the chain: each a fault at a
// moment of a job typed at Tolvi's keyboard, every end word checked against copier-sim's record,
// then two jobs whose quantity and tray are changed by their Alt chords first, heard complete and
// made as typed. bench/faulttable runs every cell.
#include <gtest/gtest.h>

#include <cstdio>

#include "Run.h"
#include "faulttable.h"

namespace {

class E2eFaultTable : public e2e::RunTest {
 protected:
  void RunTheCell(const std::string& name) {
    const faulttable::Cell cell = faulttable::FindCell(name);
    ASSERT_NE(cell.fault, nullptr) << name;
    ASSERT_NO_FATAL_FAILURE(StartRun(faulttable::Options()));
    const faulttable::CellResult result = faulttable::RunCell(TheRun(), cell);
    // What was heard and what the copier did, whatever the verdict.
    std::printf("%s", result.Report().c_str());
    EXPECT_TRUE(result.passed) << result.Why();
    CloseTolvi(TheRun());
  }
};

// copier-sim killed at the job's first copy and started again once the loss is heard (its jobs
// numbered from 1 again): the job is said lost with the copier, and the next jobs, one of them with
// the number of the job before, run as typed.
TEST_F(E2eFaultTable, TheCopierSwitchedOffMidCopies) { RunTheCell("copier-off@mid-copies"); }

// The copier takes the next job's creation and never answers it: the job is said not started
// (the copier made no copy of it), and the jobs after it run as typed.
TEST_F(E2eFaultTable, ACreationWithoutAnAnswer) { RunTheCell("creation-unanswered@between"); }

// Machine services stopped for 25 s from the job's first copy: the job's end is told as the copier
// made it, and the next jobs run as typed.
TEST_F(E2eFaultTable, MachineServicesStalledMidCopies) { RunTheCell("stop-machsvcs-25s@mid-copies"); }

// Machine services stopped for 25 s just after F10, the copier making the job meanwhile: the copies
// said while the PC does not hear the copier are the copier's last report, never told as made, and
// the job's end is told as the copier made it.
TEST_F(E2eFaultTable, MachineServicesStalledJustAfterF10) { RunTheCell("stop-machsvcs-25s@after-f10"); }

}  // namespace
