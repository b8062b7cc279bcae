// The end of a thread whose owner frees, right after, what the thread works on.
#pragma once

#include "platform/thread.h"

namespace common {

// Waits at most limitMs for the thread to end (the caller has told it to). A thread still running
// then may touch whatever its owner frees next, so nothing is freed: the process ends here at once
// with `exitCode` (1: its end was cut short), after a line on standard error and an error record
// naming `what`. Only for owners that go as the program ends; one that goes while the program runs
// keeps the thread's data instead.
void AwaitThreadOrEndProcess(win::HANDLE thread, win::DWORD limitMs, const char* what, int exitCode = 1);

// The process ends at once with `exitCode`, freeing nothing: a line on standard error and an error
// record (given a moment to reach the log viewer) say why.
[[noreturn]] void EndProcessNow(const char* why, int exitCode = 1);

}  // namespace common
