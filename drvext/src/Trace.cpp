#include "Trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/thread.h"

namespace gavrel {

void Trace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  win::OutputDebugString(line);
}

}  // namespace gavrel
