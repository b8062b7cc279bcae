// Diagnostics of the device link.
#pragma once

#include <functional>

namespace devlink {

// Internal conditions of the kernel, channels, network and transport: handed to a hook that
// discards them unless a test installs one.
using DiagHook = std::function<void(const char* text)>;
void SetDiagHook(DiagHook hook);
void Diag(const char* text);

// A received packet dropped for bad input: a log record (errors) and the diagnostic hook.
void DropLog(const char* text);

}  // namespace devlink
