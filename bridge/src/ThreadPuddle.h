// The worker pool ("puddle") of the bridge: each sequence runs on a drop of its own, taken for
// one run and handed back when the run has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SequenceBase.h"
#include "platform/bstr.h"
#include "platform/thread.h"

constexpr win::DWORD kThreadDropMagic = 0x42240880;
constexpr int kInitialDrops = 4;
constexpr int kMaxDrops = 32;
constexpr win::DWORD kPoolMutexTimeoutMs = 5000;
constexpr win::DWORD kDropMutexTakeTimeoutMs = 2000;
constexpr win::DWORD kDropMutexTimeoutMs = 3000;
constexpr win::DWORD kDropEndTimeoutMs = 4000;
constexpr win::DWORD kPoolEndMutexTimeoutMs = 1000;
// An asynchronous run keeps its drop at least this long.
constexpr win::DWORD kMinAsyncRunMs = 300;

class CThreadPuddle;

class CThreadDrop {
 public:
  virtual ~CThreadDrop();
  CThreadDrop(const CThreadDrop&) = delete;
  CThreadDrop& operator=(const CThreadDrop&) = delete;

  bool StartSequence(CSequenceBase* sequence, Bstr params, bool async);
  bool PostMsg(Bstr* text);
  void Reset();

  win::HANDLE m_hCompletion = nullptr;  // manual reset; set when the run has ended
  Bstr m_text;                          // parameters, then the result once the run has ended
  int m_nTransaction = 0;
  bool m_bReleaseAfterAsync = true;
  win::DWORD WorkerThreadId() const { return m_workerId; }

 private:
  friend class CThreadPuddle;
  CThreadDrop(CThreadPuddle* puddle, win::DWORD commPumpThreadId);
  void Worker();
  void Run();
  // Ends the worker; false when it did not end in time (the drop must then stay allocated).
  bool Terminate();
  // The worker hands its drop back after a run, unless the drop was handed back and taken again.
  void ReleaseAfterRun(unsigned runId);

  CThreadPuddle* m_pPuddle;
  win::DWORD m_dwMagic = 0;
  CThreadDrop* m_pNext = nullptr;
  win::DWORD m_dwCommPumpThreadId;
  bool m_bValid = false;
  win::HANDLE m_hThread = nullptr;
  win::DWORD m_workerId = 0;
  CSequenceBase* m_pSequence = nullptr;
  bool m_bAsync = true;
  bool m_bInUse = false;
  bool m_bReleaseRequested = false;
  bool m_bRunPending = false;  // a run was posted and has not ended
  unsigned m_runId = 0;        // counts the times the drop was taken
  win::HANDLE m_hMutex = nullptr;
};

class CThreadPuddle {
 public:
  // commPumpThreadId tells a pool that has not started where its drops send envelopes.
  explicit CThreadPuddle(std::function<win::DWORD()> commPumpThreadId = {});
  virtual ~CThreadPuddle();
  CThreadPuddle(const CThreadPuddle&) = delete;
  CThreadPuddle& operator=(const CThreadPuddle&) = delete;

  bool Start(win::DWORD commPumpThreadId);
  void SetCommPumpThreadIdSource(std::function<win::DWORD()> source) { m_commPumpThreadId = std::move(source); }
  CThreadDrop* GetDrop();
  bool ReleaseDrop(CThreadDrop** drop);

  bool IsStarted() const { return m_bStarted; }
  int DropCount() const { return m_nDrops; }

 private:
  CThreadDrop* MakeDrop();
  void Append(CThreadDrop* drop);

  std::function<win::DWORD()> m_commPumpThreadId;
  bool m_bStarted = false;
  win::DWORD m_dwCommPumpThreadId = 0;
  win::HANDLE m_hMutex;
  CThreadDrop* m_pHead = nullptr;
  int m_nDrops = 0;
  int m_nNextTransaction = 0;
};

// The process's pool.
CThreadPuddle& ThePuddle();

// True while the thread is the worker of a drop of any pool.
bool IsDropThread(win::DWORD threadId);
