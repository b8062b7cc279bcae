#pragma once

namespace gavrel {

// One line of diagnostics to the debugger output.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gavrel
