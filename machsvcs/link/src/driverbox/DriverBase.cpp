/*
 * Holds what the link drivers share: the handles of their two threads, the link and thread states,
 * the traffic counters, and the reports that go up to the session and the driver box. States and
 * counters change under m_driverLock, and the status XML is built from copies once the lock is let
 * go. Reports are dropped when there is no support object or nobody behind it. The destructor
 * closes thread handles without waiting, so a derived driver has to end its threads first, through
 * PostQuitAndWait or AwaitEndOrEndProcess.
 */
#include "link/DriverBase.h"

#include <algorithm>
#include <cstdio>

#include "common/ThreadEnd.h"
#include "link/CriticalSectionObj.h"
#include "link/DriverBox.h"
#include "link/XmlText.h"

using namespace win;

namespace devlink {

// A thread must not return STILL_ACTIVE (259) as its own exit code, or it would count as running
// for good.
bool DriverThread::Running() const {
  DWORD code = 0;
  return handle != nullptr && GetExitCodeThread(handle, &code) && code == STILL_ACTIVE;
}

const char* DriverThread::StateName() const {
  if (handle == nullptr) return "Unknown";
  return Running() ? "Alive" : "Terminated";
}

// Lets go of the handle without stopping the thread. Afterwards Running() is false and StateName()
// gives "Unknown", so release a thread only once it has ended.
void DriverThread::Release() {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
  id = 0;
}

CDriverBaseClass::CDriverBaseClass(CDriverBoxSupport* s) : support(s) {
  if (support != nullptr) {
    // The driver is built whether or not the helper is found or wakes.
    portHelper = support->ConnectPortHelper();
    if (portHelper) WakePortHelper(*portHelper);
  }
}

CDriverBaseClass::~CDriverBaseClass() {
  rxThread.Release();
  txThread.Release();
}

bool CDriverBaseClass::ThreadsRunning() {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  return rxThread.Running() || txThread.Running();
}

std::string CDriverBaseClass::RxStateName(int32_t state) {
  static const char* const kNames[] = {"rxError", "waitingForReadReq", "waitingForRXComplete", "rxTransition",
                                       "rxExiting"};
  // The state is the index, so the names must keep the order of the state values. 1 gives
  // "waitingForReadReq", while -1 or 5 gives an empty name instead of a read outside the table.
  return state >= 0 && state < 5 ? kNames[state] : "";
}

std::string CDriverBaseClass::TxStateName(int32_t state) {
  static const char* const kNames[] = {"txError",           "waitingForOSType",     "waitingForPing", "waitingForTXBuffer",
                                       "waitingForTXComplete", "txTransition", "txExiting"};
  return state >= 0 && state < 7 ? kNames[state] : "";
}

std::string CDriverBaseClass::MachineTypeName(int32_t type) {
  static const char* const kNames[] = {"unknown", "Yarro", "TALMO", "Quarn"};
  return type >= 0 && type < 4 ? kNames[type] : "";
}

int32_t CDriverBaseClass::GetCommState() {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  return commState;
}

void CDriverBaseClass::SetCommState(int32_t state) {
  {
    // The scope lets the lock go before the session is called, so the post does not hold up
    // threads that want a state or a counter.
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    commState = state;
  }
  if (support != nullptr && support->Session() != nullptr)
    support->Session()->PostDriverStatus(kDriverStatusComm, state);
}

void CDriverBaseClass::SetRxState(int32_t state) {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  rxState = state;
}

void CDriverBaseClass::SetTxState(int32_t state) {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  txState = state;
}

void CDriverBaseClass::ResetCounters() {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  bytesSent = bytesReceived = packetsSent = packetsReceived = packetSendFailures = packetReceiveFailures = 0;
}

void CDriverBaseClass::ReportTxDone(int32_t id) {
  if (support != nullptr && support->Session() != nullptr) support->Session()->PostDriverStatus(kDriverStatusTxDone, id);
}

void CDriverBaseClass::ReportTxFailed(int32_t id) {
  if (support != nullptr && support->Session() != nullptr)
    support->Session()->PostDriverStatus(kDriverStatusTxFailed, id);
}

void CDriverBaseClass::PassBlockUp(const uint8_t* packet, uint32_t length) {
  // Only the low 16 bits of the length go up, so a packet must stay within 65535 bytes: 0x10004
  // would arrive as 4.
  if (support != nullptr && support->Session() != nullptr)
    support->Session()->PostBlockInFromDriver(packet, length & 0xFFFFu);
}

void CDriverBaseClass::PostDriverEvent(int32_t event) {
  if (support != nullptr && support->Box() != nullptr) support->Box()->PostDriverEvent(event);
}

std::string CDriverBaseClass::PerformanceXml() {
  int32_t c[6];
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    c[0] = bytesSent;
    c[1] = packetsSent;
    c[2] = packetSendFailures;
    c[3] = bytesReceived;
    c[4] = packetsReceived;
    c[5] = packetReceiveFailures;
  }
  // The fixed text is 222 characters and six 32-bit numbers take at most 11 each, 288 in all, so
  // the text is not cut.
  char text[512];
  std::snprintf(text, sizeof text,
                "\t\t<bytesSent>%d</bytesSent>\n\t\t<packetsSent>%d</packetsSent>\n"
                "\t\t<packetSendFailures>%d</packetSendFailures>\n\t\t<bytesReceived>%d</bytesReceived>\n"
                "\t\t<packetsReceived>%d</packetsReceived>\n\t\t<packetReceiveFailures>%d</packetReceiveFailures>\n",
                c[0], c[1], c[2], c[3], c[4], c[5]);
  return text;
}

std::string CDriverBaseClass::DriverInfoXml(const std::string& machineModeName) {
  int32_t type, tx, rx;
  std::string txThreadState, rxThreadState;
  {
    // One hold for all five values, so that the states and the thread states belong to the same
    // moment.
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    type = machineType;
    tx = txState;
    rx = rxState;
    txThreadState = txThread.StateName();
    rxThreadState = rxThread.StateName();
  }
  std::string info = "<DriverInfo/>\n";
  std::string devType = "\t<DevType>\n\t</DevType>\n";
  XmlTextInsertAtPath(devType, MachineTypeName(type), "/DevType/^");
  XmlTextInsertAtPath(info, devType, "/DriverInfo/$");

  std::string status = "\t<Status>\n\t</Status>\n";
  XmlTextInsertAtPath(status, "\t\t<overall/>\n", "/Status/$");
  std::string mode = "\t\t<machineMode/>\n";
  XmlTextInsertAtPath(mode, machineModeName, "/machineMode/^");
  XmlTextInsertAtPath(status, mode, "/Status/$");
  // Each block is filled in before it goes into its parent, because the paths start at the block's
  // own root. A failed insert leaves the target text as it was, so only that piece is missing.
  std::string txBlock = "\t\t<Tx>\n\t\t\t<threadState/>\n\t\t\t<txState/>\n\t\t</Tx>\n";
  XmlTextInsertAtPath(txBlock, txThreadState, "/Tx/threadState/^");
  XmlTextInsertAtPath(txBlock, TxStateName(tx), "/Tx/txState/^");
  XmlTextInsertAtPath(status, txBlock, "/Status/$");
  std::string rxBlock = "\t\t<Rx>\n\t\t\t<threadState/>\n\t\t\t<rxState/>\n\t\t</Rx>\n";
  XmlTextInsertAtPath(rxBlock, rxThreadState, "/Rx/threadState/^");
  XmlTextInsertAtPath(rxBlock, RxStateName(rx), "/Rx/rxState/^");
  XmlTextInsertAtPath(status, rxBlock, "/Status/$");
  XmlTextInsertAtPath(info, status, "/DriverInfo/$");

  std::string performance = "\t<Performance>\n\t</Performance>\n";
  // The counters are read under a second hold of the lock and can be slightly newer than the
  // states above.
  XmlTextInsertAtPath(performance, PerformanceXml(), "/Performance/$");
  XmlTextInsertAtPath(info, performance, "/DriverInfo/$");
  return info;
}

void CDriverBaseClass::AwaitEndOrEndProcess(DriverThread& thread, DWORD limitMs, const char* what) {
  // A thread cannot wait for its own end. In that case the handle stays for the base destructor to
  // close.
  if (thread.handle == nullptr || thread.id == GetCurrentThreadId()) return;
  common::AwaitThreadOrEndProcess(thread.handle, ScaledTimeout(limitMs), what);
  thread.Release();
}

bool CDriverBaseClass::PostQuitAndWait(HANDLE thread, DWORD threadId, DWORD limitMs, bool pumpMessages) {
  // The thread may not have made its queue yet: post until it takes the message or ends.
  const DWORD start = GetTickCount();
  const DWORD limit = ScaledTimeout(limitMs);
  bool posted = false;
  for (;;) {
    if (!posted) posted = PostThreadMessage(threadId, WM_QUIT, 0, 0);
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    const DWORD spent = GetTickCount() - start;
    if (spent >= limit) return false;
    // Until the quit is posted the wait is at most 10 ms, so that the post is soon tried again.
    // After that the rest of the limit is waited in one go.
    const DWORD wait = posted ? limit - spent : std::min<DWORD>(10, limit - spent);
    const DWORD result =
        pumpMessages ? MsgWaitForMultipleObjects(1, &thread, false, wait, 0) : WaitForSingleObject(thread, wait);
    if (result == WAIT_OBJECT_0) return true;
  }
}

}  // namespace devlink
