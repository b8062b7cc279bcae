// Helpers shared by the bridge's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PostedText.h"
#include "common/Logger.h"
#include "platform/test_time.h"
#include "platform/thread.h"

// Runs the calling thread's queue until the condition holds; false after a generous limit.
inline bool PumpUntil(const std::function<bool()>& done, win::DWORD limitMs = 30000) {
  const win::DWORD start = win::GetTickCount();
  while (!done()) {
    if (win::GetTickCount() - start > limitMs * static_cast<win::DWORD>(win::TestTimeScale())) return false;
    win::MSG msg;
    while (!done() && win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
    if (done()) break;
    win::MsgWaitForMultipleObjects(0, nullptr, false, 20, win::QS_ALLINPUT);
  }
  return true;
}

// Thread messages with texts that reach the calling thread, collected by its handler.
struct TextInbox {
  struct Item {
    win::UINT message;
    std::string text;
  };
  std::vector<Item> items;
  win::ThreadMessageHandler previous;
  TextInbox() {
    win::MSG m;
    win::PeekMessage(&m, nullptr, 0, 0, win::PM_NOREMOVE);
    previous = win::SetThreadMessageHandler([this](const win::MSG& msg) -> win::LRESULT {
      if (msg.message >= 0x600 && msg.message <= 0xAFF) {
        auto t = TakePostedText(msg.lParam);
        items.push_back({msg.message, t ? *t : std::string()});
        return 0;
      }
      return previous ? previous(msg) : 0;
    });
  }
  ~TextInbox() { win::SetThreadMessageHandler(previous); }
  bool WaitFor(std::size_t n) {
    return PumpUntil([&] { return items.size() >= n; });
  }
};

struct LogCapture {
  std::mutex lock;
  std::vector<common::LogRecordView> records;
  LogCapture() {
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> hold(lock);
      records.push_back(r);
    });
  }
  ~LogCapture() { common::SetLogHook({}); }
  bool Has(unsigned type, const std::string& info) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& r : records) {
      if (r.type == type && r.info == info) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& r : records) {
      if (r.info.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  bool AnyContains(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& r : records) {
      if (r.info.find(part) != std::string::npos || r.msg.find(part) != std::string::npos) return true;
    }
    return false;
  }
};
