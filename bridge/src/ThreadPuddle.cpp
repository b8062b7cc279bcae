/*
 * Runs sequences on pooled worker threads, each with a message queue of its own. GetDrop hands out
 * a free drop, StartSequence posts a run to its worker, and the worker leaves the result in m_text
 * and sets m_hCompletion. The drop goes back through ReleaseDrop or, after an asynchronous run,
 * through the worker itself. The pool's mutex covers the list and is taken before a drop's mutex,
 * which covers taking and releasing that drop. An unstarted pool starts in GetDrop with four drops
 * and grows to at most 32.
 */
#include "ThreadPuddle.h"

#include <mutex>
#include <set>

#include "BridgeMessages.h"
#include "PostedText.h"
#include "common/Logger.h"
#include "common/ThreadEnd.h"

using namespace win;

namespace {

std::mutex g_dropThreadsLock;
// Allocated once and not freed, so a worker ending or a lookup made during static destruction
// still finds the set.
std::set<DWORD>& DropThreads() {
  static auto* threads = new std::set<DWORD>;
  return *threads;
}

// An abandoned mutex counts as taken: its owner ended while holding it, and the wait has passed
// ownership to this thread, which must release it.
bool Take(HANDLE mutex, DWORD timeoutMs) {
  const DWORD r = WaitForSingleObject(mutex, ScaledTimeout(timeoutMs));
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CThreadDrop
// ---------------------------------------------------------------------------------------------
CThreadDrop::CThreadDrop(CThreadPuddle* puddle, DWORD commPumpThreadId)
    : m_pPuddle(puddle), m_dwCommPumpThreadId(commPumpThreadId) {
  m_hMutex = CreateMutex(nullptr, false, nullptr);
  m_hCompletion = CreateEvent(true, true);
  HANDLE ready = CreateEvent(true, false);
  // Created suspended because Worker returns at once unless m_bValid and m_dwMagic are set, and
  // they are set only when every handle exists.
  m_hThread = CreateThread(
      [this, ready]() -> DWORD {
        MSG msg;
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts
        {
          std::lock_guard<std::mutex> hold(g_dropThreadsLock);
          DropThreads().insert(GetCurrentThreadId());
        }
        SetEvent(ready);
        Worker();
        std::lock_guard<std::mutex> hold(g_dropThreadsLock);
        DropThreads().erase(GetCurrentThreadId());
        return 0;
      },
      CREATE_SUSPENDED, &m_workerId);
  if (m_hMutex && m_hCompletion && m_hThread && ready) {
    m_bValid = true;
    m_dwMagic = kThreadDropMagic;
    ResumeThread(m_hThread);
    // After this wait the worker has its queue and is listed in DropThreads, so a message can be
    // posted to it as soon as the constructor returns.
    WaitForSingleObject(ready, INFINITE);
  } else if (m_hThread) {
    ResumeThread(m_hThread);  // ends at once: the drop is not valid
    // The thread uses this drop and the ready handle, so it must be over before either goes away.
    WaitForSingleObject(m_hThread, INFINITE);
  }
  if (ready) CloseHandle(ready);
}

// Does not stop the worker: a valid drop needs a successful Terminate first. A sequence still held
// is deleted here.
CThreadDrop::~CThreadDrop() {
  if (m_hThread) CloseHandle(m_hThread);
  if (m_hMutex) CloseHandle(m_hMutex);
  if (m_hCompletion) CloseHandle(m_hCompletion);
  delete m_pSequence;
}

// WM_QUIT ends the worker's message loop, but a run in progress finishes first, so a long one can
// outlast the timeout.
bool CThreadDrop::Terminate() {
  m_bInUse = true;
  if (!m_hThread) return true;
  PostThreadMessage(m_workerId, WM_QUIT, 0, 0);
  if (WaitForSingleObject(m_hThread, ScaledTimeout(kDropEndTimeoutMs)) != WAIT_OBJECT_0) {
    PostLogMessage(LOG_TYPE_ERROR, "A ThreadDrop did not terminate properly\n");
    return false;
  }
  return true;
}

// On success the drop owns the sequence, and Reset or the destructor deletes it; on false it stays
// the caller's.
bool CThreadDrop::StartSequence(CSequenceBase* sequence, Bstr params, bool async) {
  if (!sequence || !params) return false;
  sequence->m_nTransaction = m_nTransaction;
  m_bAsync = async;
  m_text = std::move(params);
  m_pSequence = sequence;
  // Set before the post, since the worker may finish the run and clear the flag before
  // PostThreadMessage returns.
  m_bRunPending = true;
  if (PostThreadMessage(m_workerId, TMU_DROP_RUN_SEQUENCE, 0, 0)) return true;
  // Not started: the sequence goes back to the caller, the text is dropped.
  m_bRunPending = false;
  m_pSequence = nullptr;
  m_text.reset();
  return false;
}

bool CThreadDrop::PostMsg(Bstr* text) {
  if (!text || !*text) return false;
  std::string t = std::move(**text);
  // The caller's text is gone from here on, even if the post fails.
  text->reset();
  return PostText(m_workerId, TMU_DROP_POSTED_MSG, std::move(t));
}

// Also called with the drop's mutex already held, so it relies on a mutex that its owner can take
// again. It leaves m_bInUse alone; callers that free the drop clear it afterwards.
void CThreadDrop::Reset() {
  if (!Take(m_hMutex, kDropMutexTimeoutMs)) return;
  m_text.reset();
  m_bAsync = false;
  delete m_pSequence;
  m_pSequence = nullptr;
  m_nTransaction = 0;
  m_bReleaseAfterAsync = true;
  m_bReleaseRequested = false;
  ResetEvent(m_hCompletion);
  ReleaseMutex(m_hMutex);
}

void CThreadDrop::Worker() {
  if (m_dwMagic != kThreadDropMagic || !m_bValid) return;
  CoInitialize();
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    switch (msg.message) {
      case TMU_DROP_RUN_SEQUENCE: {
        unsigned runId = 0;
        if (Take(m_hMutex, kDropMutexTimeoutMs)) {
          // Remembered before the run, so that ReleaseAfterRun can tell whether the drop still
          // belongs to it.
          runId = m_runId;
          ReleaseMutex(m_hMutex);
        }
        Run();
        if (m_bAsync) {
          bool requested = false;
          if (Take(m_hMutex, kDropMutexTimeoutMs)) {
            // A drop released during its asynchronous run has nobody waiting for the result, so it
            // is not sent.
            requested = m_bReleaseRequested;
            ReleaseMutex(m_hMutex);
          }
          if (!requested && m_pSequence) {
            Bstr copy = m_text;
            if (copy) m_pSequence->SendToLvl2(&copy);
          }
        }
        bool release = false;
        if (Take(m_hMutex, kDropMutexTimeoutMs)) {
          // Cleared in the same hold that reads the release request: ReleaseDrop either leaves its
          // request in time to be seen here, or finds no run pending and frees the drop itself.
          m_bRunPending = false;
          release = m_bReleaseRequested || (m_bAsync && m_bReleaseAfterAsync);
          ReleaseMutex(m_hMutex);
        }
        SetEvent(m_hCompletion);
        if (release) ReleaseAfterRun(runId);
        break;
      }
      case TMU_DROP_MACHINE_MSG:
      case TMU_DROP_POSTED_MSG:
        TakePostedText(msg.lParam);  // no sequence waits for it
        break;
      default:
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
  }
  CoUninitialize();
}

void CThreadDrop::ReleaseAfterRun(unsigned runId) {
  if (!Take(m_hMutex, kDropMutexTimeoutMs)) return;
  // If run 1 ends after the drop was released and taken again, m_runId is 2 and the new owner's
  // drop is left untouched.
  if (m_runId == runId && m_bInUse) {
    Reset();
    m_bInUse = false;
  }
  ReleaseMutex(m_hMutex);
}

// m_text carries the parameters in and the result out. When Main throws one of the caught
// exceptions the result stays empty, and Worker then sends nothing.
void CThreadDrop::Run() {
  Bstr params = std::move(m_text);
  m_text.reset();
  if (!m_pSequence) return;
  m_pSequence->m_dwCommPumpThreadId = m_dwCommPumpThreadId;
  m_pSequence->UnmarshalConnectionInfo();
  m_pSequence->UnmarshalL2Interface();
  m_pSequence->m_bAsync = m_bAsync;
  const DWORD start = GetTickCount();
  Bstr result;
  try {
    result = m_pSequence->Main(params);
  } catch (const CLogException& e) {
    e.Log("CThreadDrop::Run");
  } catch (const std::exception& e) {
    PostLogMessage(LOG_TYPE_ERROR, e.what());
  }
  if (m_bAsync) {
    const DWORD passed = GetTickCount() - start;
    // A run of 120 ms sleeps another 180. The result is stored after the sleep, so an asynchronous
    // answer is held back as well.
    if (passed < kMinAsyncRunMs) Sleep(kMinAsyncRunMs - passed);
  }
  m_text = std::move(result);
}

bool IsDropThread(DWORD threadId) {
  std::lock_guard<std::mutex> hold(g_dropThreadsLock);
  return DropThreads().count(threadId) != 0;
}

CThreadPuddle& ThePuddle() {
  static CThreadPuddle puddle;
  return puddle;
}

// ---------------------------------------------------------------------------------------------
// CThreadPuddle
// ---------------------------------------------------------------------------------------------
CThreadPuddle::CThreadPuddle(std::function<DWORD()> commPumpThreadId)
    : m_commPumpThreadId(std::move(commPumpThreadId)), m_hMutex(CreateMutex(nullptr, false, nullptr)) {}

CThreadPuddle::~CThreadPuddle() {
  Take(m_hMutex, kPoolEndMutexTimeoutMs);
  for (CThreadDrop* d = m_pHead; d != nullptr;) {
    CThreadDrop* next = d->m_pNext;
    // The puddle goes as the program ends: a worker still running may be inside a sequence that
    // uses what the program frees next, so nothing more is freed.
    if (!d->Terminate()) common::EndProcessNow("CThreadPuddle : a drop's worker did not end in time: the program ends at once");
    delete d;
    d = next;
  }
  m_pHead = nullptr;
  ReleaseMutex(m_hMutex);
  CloseHandle(m_hMutex);
}

CThreadDrop* CThreadPuddle::MakeDrop() {
  auto* d = new CThreadDrop(this, m_dwCommPumpThreadId);
  // The constructor cannot return a failure, so the magic and the valid flag report it; the worker
  // of a failed drop has already ended.
  if (d->m_dwMagic == kThreadDropMagic && d->m_bValid) return d;
  delete d;
  return nullptr;
}

void CThreadPuddle::Append(CThreadDrop* drop) {
  CThreadDrop** p = &m_pHead;
  while (*p) p = &(*p)->m_pNext;
  *p = drop;
  ++m_nDrops;
}

bool CThreadPuddle::Start(DWORD commPumpThreadId) {
  m_dwCommPumpThreadId = commPumpThreadId;
  // A retried start appends to what an earlier one made.
  while (m_nDrops < kInitialDrops) {
    CThreadDrop* d = MakeDrop();
    if (!d) break;
    Append(d);
  }
  m_bStarted = m_nDrops >= kInitialDrops && commPumpThreadId != 0;
  return m_bStarted;
}

CThreadDrop* CThreadPuddle::GetDrop() {
  if (!m_bStarted) {
    if (!Take(m_hMutex, kPoolMutexTimeoutMs)) return nullptr;
    // Tested again under the mutex, as another thread may have started the pool during the wait.
    if (!m_bStarted) Start(m_commPumpThreadId ? m_commPumpThreadId() : 0);
    ReleaseMutex(m_hMutex);
    if (!m_bStarted) return nullptr;
  }
  if (!Take(m_hMutex, kPoolMutexTimeoutMs)) return nullptr;
  CThreadDrop* taken = nullptr;
  for (CThreadDrop* d = m_pHead; d != nullptr && !taken; d = d->m_pNext) {
    // A drop whose mutex stays held for the whole timeout is passed over, and the search goes on.
    if (!Take(d->m_hMutex, kDropMutexTakeTimeoutMs)) continue;
    if (!d->m_bInUse) {
      taken = d;  // its mutex stays held
    } else {
      ReleaseMutex(d->m_hMutex);
    }
  }
  if (!taken && m_nDrops < kMaxDrops) {
    CThreadDrop* d = MakeDrop();
    if (d) {
      if (WaitForSingleObject(d->m_hMutex, 0) != WAIT_OBJECT_0) {
        if (d->Terminate()) delete d;
      } else {
        Append(d);
        taken = d;
      }
    }
  }
  if (taken) {
    // A new drop has m_bAsync set too, so it also passes through Reset. This must come before the
    // transaction number is given, because Reset sets it to 0.
    if (taken->m_bAsync) taken->Reset();
    taken->m_nTransaction = m_nNextTransaction++;
    ++taken->m_runId;
    // The event is created set and stays set after a run; left so, a wait for the new run would
    // return at once.
    ResetEvent(taken->m_hCompletion);
    taken->m_bInUse = true;
    taken->m_bReleaseAfterAsync = true;
    taken->m_bReleaseRequested = false;
    ReleaseMutex(taken->m_hMutex);
  }
  ReleaseMutex(m_hMutex);
  return taken;
}

// Sets the caller's pointer to null whether the drop is freed now or later; only when the drop's
// mutex cannot be had does it return false and leave the pointer.
bool CThreadPuddle::ReleaseDrop(CThreadDrop** drop) {
  if (!drop || !*drop) return false;
  CThreadDrop* d = *drop;
  if (!Take(d->m_hMutex, kDropMutexTimeoutMs)) return false;
  if (!d->m_bRunPending || WaitForSingleObject(d->m_hCompletion, 0) == WAIT_OBJECT_0) {
    d->Reset();
    d->m_bInUse = false;
  } else {
    // The worker is still using the sequence and the text, so it frees the drop itself when the
    // run ends.
    d->m_bReleaseRequested = true;
  }
  ReleaseMutex(d->m_hMutex);
  *drop = nullptr;
  return true;
}
