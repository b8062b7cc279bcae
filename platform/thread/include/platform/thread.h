// Threads, message queues, window-like message targets, timers, events and waits with the shape
// of the Win32 calls the programs are written against. All names live in namespace win.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace win {

// ---------------------------------------------------------------------------------------------
// Types and constants
// ---------------------------------------------------------------------------------------------
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;

struct HWND__;
using HWND = HWND__*;      // a window-like message target, bound to the thread that created it
struct HANDLE__;
using HANDLE = HANDLE__*;  // a waitable kernel object (event, mutex, thread, descriptor)

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;

// GetLastError codes set by this library.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_CANCELMODE = 0x001F;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PeekMessage flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Queue-status bits (wake masks of MsgWaitForMultipleObjects).
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// MsgWaitForMultipleObjectsEx flags.
constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;        // accepted, no effect
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// SendMessageTimeout flags.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;             // accepted: the sender always runs incoming sends
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;       // accepted, no effect

// Thread creation.
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Timer periods are clamped to this range, as Windows does.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

struct POINT {
  LONG x = 0;
  LONG y = 0;
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount when the message was posted (or the timer came due)
  POINT pt{};
};

using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using LPTHREAD_START_ROUTINE = DWORD (*)(void*);
// Runs a thread message (hwnd null) that DispatchMessage gets; its result is DispatchMessage's.
using ThreadMessageHandler = std::function<LRESULT(const MSG&)>;

// ---------------------------------------------------------------------------------------------
// Errors, tick count, sleeping, process and thread ids
// ---------------------------------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD error);

// Milliseconds from CLOCK_MONOTONIC, as 32 bits that wrap (plus the test offset below).
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

DWORD GetCurrentProcessId();
// 32-bit, unique within the process for its life, never 0; assigned on first use in a thread.
DWORD GetCurrentThreadId();

// ---------------------------------------------------------------------------------------------
// Threads. A thread handle is signalled when its thread has ended (after its queue and windows
// are gone). Priority is accepted and ignored. CloseHandle releases the handle, not the thread.
// ---------------------------------------------------------------------------------------------
HANDLE CreateThread(std::function<DWORD()> proc, DWORD creationFlags = 0, DWORD* threadId = nullptr,
                    int priority = THREAD_PRIORITY_NORMAL);
HANDLE CreateThread(void* securityAttributes, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);  // previous suspend count, or 0xFFFFFFFF on error
bool SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);  // STILL_ACTIVE while running
DWORD GetThreadId(HANDLE thread);

// ---------------------------------------------------------------------------------------------
// Message queues. A thread gets its queue on its first call of a queue function (PeekMessage,
// GetMessage, WaitMessage, MsgWaitForMultipleObjects, PostQuitMessage, CreateWindow, SetTimer
// with no window, SendMessage, GetQueueStatus). A post to a thread without a queue, or whose
// thread has ended, fails and leaves whatever lParam points to with the poster.
// Retrieval order: sent messages (run, not returned), posted messages, the quit message, timers.
// WM_QUIT passes any filter.
// ---------------------------------------------------------------------------------------------
bool PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// For a message whose lParam owns what it carries: each one of that number left unread when its
// thread ends is given to dispose, on the ending thread, instead of being dropped. Posts to that
// thread fail from its end on, those made by dispose too. Null removes it.
void SetUnreadMessageDisposer(UINT msg, void (*dispose)(const MSG&));
// > 0 a message, 0 WM_QUIT, -1 bad window filter. hwnd (HWND)-1 takes only thread messages.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
bool PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
void PostQuitMessage(int exitCode);
bool TranslateMessage(const MSG* msg);  // no-op
// Runs the window's procedure; a thread message runs the thread's handler; a WM_TIMER with a
// TIMERPROC runs the procedure.
LRESULT DispatchMessage(const MSG* msg);
bool WaitMessage();  // blocks until new input arrives (runs sent messages meanwhile)
// High word: the QS_ bits of new input since the last check; low word: all input waiting.
DWORD GetQueueStatus(UINT flags);
// Sets the calling thread's handler for thread messages and returns the previous one. With none
// set, DispatchMessage of a thread message writes a debug line (nothing is dropped silently).
ThreadMessageHandler SetThreadMessageHandler(ThreadMessageHandler handler);
// True while the calling thread runs a message that another thread sent to it.
bool InSendMessage();
// For another event loop that serves the calling thread's queue: an eventfd (the queue's, closed
// with it) that becomes readable whenever a message is posted or sent to the thread, a timer of
// it is set, or it posts its quit message; the loop reads it empty, then drains the queue with
// PeekMessage. -1 on failure.
int GetQueueNotifyFd();
// Milliseconds until a timer of the calling thread is due: 0 when one is due now, INFINITE when
// the thread has none.
DWORD GetNextTimerDelay();

// ---------------------------------------------------------------------------------------------
// Window-like message targets
// ---------------------------------------------------------------------------------------------
// Creates a target bound to the calling thread. Names may be null. WM_CREATE is sent to the
// procedure before the call returns.
HWND CreateWindow(const char* className, const char* windowName, WNDPROC proc);
// Only the owning thread may destroy a window; WM_DESTROY then WM_NCDESTROY reach its procedure,
// its timers stop, and its handle is never valid again. When its thread ends, a window is gone
// without those messages (and messages still queued for the thread are dropped, with a debug line).
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// First live window (in creation order) whose class and window names match; a null name matches
// any.
HWND FindWindow(const char* className, const char* windowName);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
// WM_CLOSE destroys the window; everything else returns 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// A null hwnd posts to the calling thread (as PostThreadMessage).
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Same thread: a direct call. Other thread: the target runs it in its next pumping call
// (GetMessage, PeekMessage, WaitMessage, MsgWaitForMultipleObjects) while the sender waits,
// running messages sent to itself meanwhile. Returns 0 with an error when the window is gone or
// its thread ends before answering.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// As SendMessage with a time-out; false on failure or time-out (a send the target has not yet
// taken is withdrawn; one it has taken still runs).
bool SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                        UINT timeoutMs, DWORD_PTR* result);

// A window as a class: derive, override WndProc, call Create on the thread that owns it.
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window();  // destroys the window when still alive (from its own thread)

  bool Create(const char* className, const char* windowName);
  bool Destroy();
  HWND GetSafeHwnd() const { return hwnd_; }

 protected:
  virtual LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  HWND hwnd_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Timers. A window timer belongs to the window's thread; a thread timer (hwnd null) to the
// thread that set it. Either may be set and killed from any thread. WM_TIMER goes through the
// queue, at most one pending per timer (wParam = id, lParam = TIMERPROC).
// SetTimer(nullptr, id, ...) with the id of a live thread timer resets it; otherwise it makes a
// new thread timer on the calling thread with a fresh process-wide id (the return value).
// ---------------------------------------------------------------------------------------------
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapseMs, TIMERPROC timerProc = nullptr);
bool KillTimer(HWND hwnd, UINT_PTR idEvent);
// A thread timer on another thread (which must have a queue); 0 on failure.
UINT_PTR SetThreadTimer(DWORD threadId, UINT_PTR idEvent, UINT elapseMs, TIMERPROC timerProc = nullptr);

// ---------------------------------------------------------------------------------------------
// Kernel objects and waits
// ---------------------------------------------------------------------------------------------
// Unnamed events only (a name fails with ERROR_INVALID_PARAMETER).
HANDLE CreateEvent(void* securityAttributes, bool manualReset, bool initialState, const char* name);
inline HANDLE CreateEvent(bool manualReset, bool initialState) {
  return CreateEvent(nullptr, manualReset, initialState, nullptr);
}
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// Recursive mutex owned by a thread; a wait that takes it from an ended owner returns
// WAIT_ABANDONED_0 + index.
HANDLE CreateMutex(void* securityAttributes, bool initialOwner, const char* name);
bool ReleaseMutex(HANDLE mutex);

// Signalled while poll() reports any of pollEvents (or an error or hang-up) on fd. The
// descriptor stays the caller's: close it only after CloseHandle.
HANDLE CreateFdEvent(int fd, short pollEvents = POLLIN);

bool CloseHandle(HANDLE handle);

// Do not run sent messages (as Windows). A wait on several objects that wants all takes them at
// once; any: the lowest signalled index.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs);
// Also returns WAIT_OBJECT_0 + count when new input of wakeMask arrived since the thread last
// looked at its queue (PeekMessage, GetMessage, GetQueueStatus, or a wait that returned for
// input); MWMO_INPUTAVAILABLE: any such input waiting. Runs messages sent to the thread while it
// waits (and returns for them when wakeMask has QS_SENDMESSAGE), so a wake mask of 0 is a wait
// on the objects that keeps answering SendMessage. With waitAll, returns when every object is
// signalled and input of wakeMask has arrived.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs,
                                DWORD wakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD wakeMask,
                                  DWORD flags);

// ---------------------------------------------------------------------------------------------
// Critical sections (recursive, exclusive, unbounded waits) and interlocked operations
// ---------------------------------------------------------------------------------------------
struct CRITICAL_SECTION {
  std::recursive_mutex mutex;
};
inline void InitializeCriticalSection(CRITICAL_SECTION*) {}
inline void DeleteCriticalSection(CRITICAL_SECTION*) {}
inline void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.lock(); }
inline bool TryEnterCriticalSection(CRITICAL_SECTION* cs) { return cs->mutex.try_lock(); }
inline void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.unlock(); }

// The class library's critical section.
class CCriticalSection {
 public:
  bool Lock() {
    cs_.mutex.lock();
    return true;
  }
  bool Unlock() {
    cs_.mutex.unlock();
    return true;
  }
  CRITICAL_SECTION* get() { return &cs_; }

 private:
  CRITICAL_SECTION cs_;
};

inline LONG InterlockedIncrement(LONG* p) { return std::atomic_ref<LONG>(*p).fetch_add(1) + 1; }
inline LONG InterlockedDecrement(LONG* p) { return std::atomic_ref<LONG>(*p).fetch_sub(1) - 1; }
inline LONG InterlockedExchange(LONG* p, LONG v) { return std::atomic_ref<LONG>(*p).exchange(v); }
inline LONG InterlockedExchangeAdd(LONG* p, LONG v) { return std::atomic_ref<LONG>(*p).fetch_add(v); }
inline LONG InterlockedCompareExchange(LONG* p, LONG exchange, LONG comparand) {
  std::atomic_ref<LONG>(*p).compare_exchange_strong(comparand, exchange);
  return comparand;
}

// ---------------------------------------------------------------------------------------------
// Debugger output: off by default, stderr, or memory (for tests).
// ---------------------------------------------------------------------------------------------
enum class DebugSink { Off, Stderr, Memory };
void SetDebugSink(DebugSink sink);
DebugSink GetDebugSink();
void OutputDebugString(const char* text);
inline void OutputDebugString(const std::string& text) { OutputDebugString(text.c_str()); }
// Memory sink: everything written since the last call, then cleared.
std::string TakeDebugOutput();

// ---------------------------------------------------------------------------------------------
// Test injection points
// ---------------------------------------------------------------------------------------------
// Added to every GetTickCount (and MSG::time) so that tests can put the count near its wrap.
void SetTickCountOffsetForTesting(DWORD offset);
// The one place where tests shorten the system's named time-outs and periods: ScaledTimeout
// divides by the divisor (at least 1 ms for a non-zero value; INFINITE stays INFINITE).
void SetTimeoutDivisorForTesting(DWORD divisor);
DWORD ScaledTimeout(DWORD ms);

}  // namespace win
