/*
 * Passes diagnostic text to an optional hook; DropLog also writes it to the error log. The hook
 * runs with g_diagLock held, so it must not call Diag or SetDiagHook itself.
 */
#include "link/Diag.h"

#include <atomic>
#include <mutex>

#include "common/Logger.h"
#include "link/Timing.h"
#include "platform/thread.h"

namespace devlink {
namespace {
std::mutex g_diagLock;
DiagHook g_diagHook;
std::atomic<bool> g_hasHook{false};
}  // namespace

void SetDiagHook(DiagHook hook) {
  std::lock_guard<std::mutex> lock(g_diagLock);
  g_hasHook = static_cast<bool>(hook);
  g_diagHook = std::move(hook);
}

void Diag(const char* text) {
  // Without a hook this costs no lock.
  if (!g_hasHook.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_diagLock);
  if (g_diagHook) g_diagHook(text);
}

void DropLog(const char* text) {
  PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
  Diag(text);
}

namespace timing {
uint32_t Scaled(uint32_t ms) { return win::ScaledTimeout(ms); }
}  // namespace timing

}  // namespace devlink
