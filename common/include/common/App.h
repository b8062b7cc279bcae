// The program's application object: its main thread and, once it has one, its main window.
// One per process; programs derive their application class from it.
#pragma once

#include <atomic>
#include <functional>

#include "platform/thread.h"

class CWinApp {
 public:
  // Registers this object as the application; the main thread is the constructing thread.
  // Problems found in settings files are logged from then on.
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  win::HWND GetMainWnd() const { return m_pMainWnd.load(); }
  void SetMainWnd(win::HWND hwnd) { m_pMainWnd.store(hwnd); }
  win::DWORD GetMainThreadId() const { return m_nThreadID; }

 private:
  std::atomic<win::HWND> m_pMainWnd{nullptr};
  win::DWORD m_nThreadID;
};

// The application object, or null when the process has none.
CWinApp* AfxGetApp();
// Runs fn with the application object, which is not destroyed until fn returns (a thread that
// outlives it, releasing an object late, may call); false, fn not run, when there is none.
bool WithApp(const std::function<void(CWinApp&)>& fn);

// At a program's start: true when the object link's runtime folder serves; else says what is
// wrong, on standard error and as an error record, and returns false (the program ends, non-zero).
bool RuntimeFolderServes(const char* program);
