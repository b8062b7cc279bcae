/*
 * Runs a link over a COM port with data frames and single bytes for acknowledgements, refusals and
 * pings. OpenPort sets up the port and the shared state and starts two threads. The receive thread
 * reads and checks frames, passes payloads up and raises events; the send thread does the writing
 * and keeps one frame outstanding until it is acknowledged or given up. sequenceLock covers the
 * sequence bits and the outstanding frame, m_driverLock the states and counters, and queuedLock
 * the count behind packetSignal. A thread that ends unasked posts threadExit, upon which the
 * driver box stops the link.
 */
#include "link/SerialLinkDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/XmlText.h"

using namespace win;

namespace devlink {

namespace elt {

// The exclusive or of the bytes: 03 and 05 give 06. One changed bit anywhere changes the result.
uint8_t CheckByte(const uint8_t* bytes, std::size_t n) {
  uint8_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c ^= bytes[i];
  return c;
}

namespace {
void PlainDump(std::string& out, const uint8_t* b, std::size_t n) {
  char text[48];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x %02x %02x\n", b[i], b[i + 1], b[i + 2], b[i + 3],
                  b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
    out += text;
  }
  for (; i < n; ++i) {
    std::snprintf(text, sizeof text, "%02x ", b[i]);
    out += text;
  }
  out += "\n";
}
}  // namespace

std::string FrameDump(const uint8_t* f, std::size_t n) {
  std::string out;
  // The 2 bytes of flag and length and two headers of 12 and 14 bytes make 28. A frame without at
  // least one byte more is dumped in one piece.
  constexpr std::size_t kHeaders = 2 + 12 + 14;
  if (n < kHeaders + 1) {
    PlainDump(out, f, n);
    return out;
  }
  PlainDump(out, f, 2);
  PlainDump(out, f + 2, 12);
  PlainDump(out, f + 14, 14);
  const uint8_t* payload = f + kHeaders;
  // The last byte is the check byte: a frame of 100 bytes has a payload of 71.
  const std::size_t payloadLength = n - kHeaders - 1;
  std::size_t shown = 0;
  // Byte 7 of the payload tells a call (0) from a reply (1). A call shows its first 40 bytes and a
  // reply its first 24, if there are that many. Of a call with 71 bytes, 31 are only counted.
  if (payloadLength > 8 && payload[7] == 0 && payloadLength > 39) {
    out += "////////    call      //////\n";
    PlainDump(out, payload, 40);
    out += "////////////////////////\n";
    shown = 40;
  } else if (payloadLength > 8 && payload[7] == 1 && payloadLength > 23) {
    out += "////////    reply    //////\n";
    PlainDump(out, payload, 24);
    out += "////////////////////////\n";
    shown = 24;
  }
  // Call parameters and results may carry PINs: only their size goes to the log.
  char text[64];
  std::snprintf(text, sizeof text, "(%zu payload bytes not shown)\n", payloadLength - shown);
  out += text;
  PlainDump(out, f + n - 1, 1);
  return out;
}

}  // namespace elt

namespace {

constexpr const char* kPortPath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/type/serial/port/";
constexpr const char* kMachinePath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/machine/";

void Log(unsigned type, const char* text) { PostLogMessage(type, text, nullptr); }

// The format must hold exactly one int conversion, for the value.
void Logf(unsigned type, const char* format, int value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  PostLogMessage(type, text, nullptr);
}

void LogDump(unsigned type, const char* text, const uint8_t* frame, std::size_t n) {
  PostLogMessage(type, text, elt::FrameDump(frame, n));
}

// The unsigned subtraction stays right when the tick count wraps to 0.
DWORD Elapsed(DWORD since) { return GetTickCount() - since; }

// Takes the lock, waiting at most the limit.
bool LockWithin(std::unique_lock<std::recursive_mutex>& hold, DWORD limitMs) {
  const DWORD start = GetTickCount();
  // std::recursive_mutex has no timed lock, so it is tried once a millisecond. A limit of 0 still
  // gives one try, and after false the lock is not held.
  while (!hold.try_lock()) {
    if (Elapsed(start) >= limitMs) return false;
    Sleep(1);
  }
  return true;
}

// A decimal number made of digits only, within 1..INT32_MAX; 0 otherwise.
int32_t PositiveNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  // Ten digits keep v below 10^10, so it cannot overflow before the range check.
  if (text.empty() || text.size() > 10) return 0;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

}  // namespace

// The events are manual reset: a signal raised while the send thread is busy stays set until its
// handler resets it. Two signals raised before that count as one.
CVoskSerialDriver::CVoskSerialDriver(CDriverBoxSupport* s)
    : CDriverBaseClass(s),
      ackSignal(CreateEvent(true, false)),
      replySignal(CreateEvent(true, false)),
      pingAnswerSignal(CreateEvent(true, false)),
      pingRequestSignal(CreateEvent(true, false)),
      packetSignal(CreateEvent(true, false)) {}

CVoskSerialDriver::~CVoskSerialDriver() {
  Close();
  // Close gives up on a thread that misses its limit, so both are awaited again here. The events
  // go last, because the threads use them.
  AwaitEndOrEndProcess(txThread, kEltThreadStopWaitMs, "CVoskSerialDriver : the send thread");
  AwaitEndOrEndProcess(rxThread, kEltThreadStopWaitMs, "CVoskSerialDriver : the receive thread");
  for (HANDLE h : {ackSignal, replySignal, pingAnswerSignal, pingRequestSignal, packetSignal}) CloseHandle(h);
}

void CVoskSerialDriver::ParseSerialInfo(const std::string& text) {
  auto port = XmlTextAtPath(text, kPortPath);
  if (!port) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : ParseSerialInfo : port tag missing");
    return;
  }
  const int32_t n = PositiveNumber(*port);
  // A missing or unusable number leaves portNumber as it was.
  if (n != 0) portNumber = n;
}

bool CVoskSerialDriver::Open(const std::string* text) {
  // These refusals post no event, so they do not start a round of reconnects.
  if (open || text == nullptr) return false;
  if (!TakeEndedThreads("CVoskSerialDriver : Open : a thread of the closed link still runs")) return false;
  auto machine = XmlTextAtPath(*text, kMachinePath);
  auto name = machine ? XmlTextRootName(*machine) : std::nullopt;
  if (!name || *name != "Yarro") return false;
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    machineType = machineYarro;
    txState = 0;
    rxState = 0;
    connectionInfo = *text;
  }
  ResetCounters();
  portPath.clear();
  ParseSerialInfo(*text);
  return OpenPort();
}

// The text is not used: the port number from the last Open is kept. The link must have been closed
// first, or the restart is refused.
bool CVoskSerialDriver::RestartDriver(const std::string* /*text*/) {
  if (open) return false;
  if (!TakeEndedThreads("CVoskSerialDriver : RestartDriver : a thread of the closed link still runs")) return false;
  ResetCounters();
  SetTxState(0);
  SetRxState(0);
  portPath.clear();
  return OpenPort();
}

// A thread that missed its end limit at Close still works on this driver's port, queue and
// state: nothing starts again under it, and the refusal is a failed open, which the driver box
// tries again later. One that has ended since is let go.
bool CVoskSerialDriver::TakeEndedThreads(const char* refusedText) {
  if (txThread.Running() || rxThread.Running()) {
    Log(LOG_TYPE_ERROR, refusedText);
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  txThread.Release();
  rxThread.Release();
  return true;
}

bool CVoskSerialDriver::StopDriver() { return open ? Close() : false; }

// Unlike StopDriver this succeeds when nothing is open, so the driver box can drop a driver that
// never got its port.
bool CVoskSerialDriver::ShutDownDriver() { return open ? Close() : true; }

// Opens COM<portNumber>, puts the shared state back to the start of a session and starts both
// threads. Until they run nothing else works on that state, which is why TakeEndedThreads has to
// come first.
bool CVoskSerialDriver::OpenPort() {
  if (port != nullptr) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : already open");
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  portPath = "COM" + std::to_string(portNumber);
  port = OpenCommPort(portPath.c_str());
  if (port == nullptr) {
    PostLogMessage(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : failed to open port " + portPath);
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  // For failures before the threads exist: it closes the port and posts the event that arms a
  // retry.
  auto fail = [this](const char* text) {
    Log(LOG_TYPE_ERROR, text);
    CloseCommPort(port);
    port = nullptr;
    portPath.clear();
    PostDriverEvent(driverOpenFailed);
    return false;
  };
  if (!SetupComm(port, kEltPortQueueSize, kEltPortQueueSize)) Log(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : SetupComm failed");
  // Drops bytes left from before, which would otherwise be read as the start of a frame.
  if (!PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : PurgeComm failed");
  COMMPROP prop;
  if (GetCommProperties(port, &prop) && (prop.dwProvCapabilities & PCF_INTTIMEOUTS) != 0) {
    COMMTIMEOUTS none;
    SetCommTimeouts(port, &none);
  }
  DCB dcb;
  // The win:: prefix is needed, because the class has a GetCommState of its own that hides the
  // Windows call.
  if (!win::GetCommState(port, &dcb)) return fail("CVoskSerialDriver : Open : failed to get port props");
  // One start bit, 8 data bits and one stop bit make 10 bits a byte, so the line carries 1920
  // bytes a second and a frame of 960 takes half a second.
  dcb.BaudRate = CBR_19200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = true;
  dcb.fParity = true;
  dcb.fOutxCtsFlow = false;
  dcb.fOutxDsrFlow = false;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fDsrSensitivity = false;
  // Frames are binary. With XON/XOFF on, payload bytes equal to those characters would be taken as
  // flow control, and with fNull on, zero bytes would be dropped.
  dcb.fOutX = false;
  dcb.fInX = false;
  dcb.fErrorChar = false;
  dcb.fNull = false;
  if (!win::SetCommState(port, &dcb)) return fail("CVoskSerialDriver : Open : failed to set port props");

  // The link counts as lost until LinkAlive sees the first sign of the peer.
  SetCommState(commLoss);
  packetQueue.Clear();
  // Brings the count to 0 and resets packetSignal. A signal left over from the emptied queue would
  // make the send thread fetch a null packet and end.
  CountQueued(-queuedPackets);
  closing = false;
  firstContact = true;
  {
    std::lock_guard<std::recursive_mutex> hold(sequenceLock);
    outstanding = false;
    outstandingStale = false;
    outstandingFlag = 0;
    rxSequence = 0;
    txSequence = 0;
    // The first frame sent carries GSync, which tells the peer to start its numbering afresh.
    gsyncPending = true;
    // Without this, the first frame of the new session could pass for a resend of the last one of
    // the old.
    lastDelivered.clear();
  }
  sentTick = 0;
  resendCount = 0;
  outstandingId = 0;
  lastPingTick = 0;
  // The first ping goes out as soon as the send thread waits, and so tests the link at once.
  pingDueNow = true;
  missedPings = 0;
  nack = false;
  // packetSignal is not in this list, because CountQueued above has already reset it.
  for (HANDLE h : {ackSignal, replySignal, pingAnswerSignal, pingRequestSignal}) ResetEvent(h);

  // Both threads are created suspended, so that neither touches the port before it is known that
  // both exist.
  txThread.handle = CreateThread([this] { return SendThread(); }, CREATE_SUSPENDED, &txThread.id,
                                 THREAD_PRIORITY_TIME_CRITICAL);
  if (txThread.handle == nullptr)
    Logf(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : failed to start send thread %08x", static_cast<int>(GetLastError()));
  rxThread.handle = CreateThread([this] { return ReceiveThread(); }, CREATE_SUSPENDED, &rxThread.id,
                                 THREAD_PRIORITY_TIME_CRITICAL);
  if (rxThread.handle == nullptr)
    Logf(LOG_TYPE_ERROR, "CVoskSerialDriver : Open : failed to start receive thread %08x", static_cast<int>(GetLastError()));
  if (txThread.handle != nullptr && rxThread.handle != nullptr) {
    ResumeThread(txThread.handle);
    ResumeThread(rxThread.handle);
    open = true;
    return true;
  }
  // A half-started link is taken down again: the started thread is let go and ends on the closed port.
  closing = true;
  // With closing set the threads end without posting threadExit, which would count as a second
  // failure beside the driverOpenFailed below.
  if (txThread.handle != nullptr) ResumeThread(txThread.handle);
  if (rxThread.handle != nullptr) ResumeThread(rxThread.handle);
  // Close does nothing but log on a link that is not open.
  open = true;
  Close();
  PostDriverEvent(driverOpenFailed);
  return false;
}

bool CVoskSerialDriver::StopThread(DriverThread& thread, const char* timedOutText, const char* terminatedText) {
  if (thread.handle == nullptr) return true;
  // A thread cannot wait for itself, so a call from the thread to be stopped counts as timed out.
  const bool ended =
      thread.id != GetCurrentThreadId() && PostQuitAndWait(thread.handle, thread.id, kEltThreadStopWaitMs, false);
  if (!ended) {
    Log(LOG_TYPE_ERROR, timedOutText);
    PostDriverEvent(threadStuck);
    return false;
  }
  Log(LOG_TYPE_ERROR, terminatedText);
  // Only an ended thread is released. A stuck one keeps its handle, by which TakeEndedThreads,
  // ThreadsRunning and the destructor still find it.
  thread.Release();
  return true;
}

// Stops the threads before closing the port they use. A stuck thread does not change the result:
// it is reported by threadStuck, the port is closed all the same, and true is returned. False
// means only that nothing was open.
bool CVoskSerialDriver::Close() {
  closing = true;
  if (!open) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : Close : already closed");
    return false;
  }
  StopThread(txThread, "CVoskSerialDriver : Close txthread timed out", "CVoskSerialDriver : Close txthread terminated");
  StopThread(rxThread, "CVoskSerialDriver : Close rxthread timed out", "CVoskSerialDriver : Close rxthread terminated");
  if (port != nullptr) CloseCommPort(port);
  port = nullptr;
  portPath.clear();
  open = false;
  return true;
}

bool CVoskSerialDriver::IsAlive() { return open && rxThread.Running() && txThread.Running(); }

// True means queued. On false the id has already been reported as failed, so the caller must not
// report it again.
bool CVoskSerialDriver::QueuePacket(const uint8_t* packet, uint16_t length, int32_t id, const char* failText) {
  // A packet that cannot be framed is refused here, so it is reported and the link stays up.
  if (open && packet != nullptr && length != 0 && length <= elt::kMaxTxPacket &&
      packetQueue.Send(packet, length, id)) {
    // Counted after the packet is in the queue, so that the signal does not wake the send thread
    // for a packet still to come.
    CountQueued(1);
    return true;
  }
  Logf(LOG_TYPE_ERROR, failText, id);
  ReportTxFailed(id);
  return false;
}

void CVoskSerialDriver::CountQueued(int delta) {
  // Count and event change under one lock; otherwise a reset for the last packet taken could wipe
  // out the signal of one just added.
  std::lock_guard<std::mutex> hold(queuedLock);
  queuedPackets += delta;
  if (queuedPackets > 0) {
    SetEvent(packetSignal);
  } else {
    queuedPackets = 0;
    ResetEvent(packetSignal);
  }
}

// Takes the form CDriverBox::Transmit makes, a two-byte length and then the packet. A null pointer
// gives length 0, which QueuePacket refuses and reports.
bool CVoskSerialDriver::Send(const uint8_t* lengthPrefixed, int32_t id) {
  uint16_t length = 0;
  if (lengthPrefixed != nullptr) std::memcpy(&length, lengthPrefixed, sizeof length);
  return QueuePacket(lengthPrefixed ? lengthPrefixed + sizeof length : nullptr, length, id,
                     "CVoskSerialDriver : Send : failed to queue msg id %d");
}

bool CVoskSerialDriver::Send(const uint8_t* packet, uint16_t length, int32_t id) {
  return QueuePacket(packet, length, id, "CVoskSerialDriver : Send : failed to queue msg id %d");
}

std::string CVoskSerialDriver::GetDriverInfo() { return DriverInfoXml("NA"); }

void CVoskSerialDriver::CountReceiveFailure() {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  ++packetReceiveFailures;
}

// ---------------------------------------------------------------------------------------------
// Receive thread
// ---------------------------------------------------------------------------------------------

DWORD CVoskSerialDriver::ReceiveThread() {
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Receive thread starting");
  MSG msg;
  // Creates the thread's message queue, without which the WM_QUIT of PostQuitAndWait could not be
  // posted.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetRxState(rxTransition);
  uint8_t buffer[elt::kFrameBufferSize];
  int length = 0;
  while (ReadEltPacket(buffer, length)) HandleRxPacket(buffer, length);
  Log(LOG_TYPE_ERROR, "CVoskSerialDriver Receive commLoss-read failure");
  SetCommState(commLoss);
  SetRxState(rxExiting);
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Receive thread terminating");
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Receive thread closing port");
  SetRxState(rxError);
  // Only an end that nobody asked for is reported. During Close the event would start a reconnect.
  if (!closing) PostDriverEvent(threadExit);
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Receive thread terminated");
  return 0;
}

// A timeout and a failure are kept apart because they lead to different ends: after a timeout
// ReadEltPacket looks for the next frame, while a failure ends the receive thread.
CVoskSerialDriver::ReadResult CVoskSerialDriver::ReadBlock(uint8_t* buffer, DWORD size, DWORD timeoutMs) {
  SetRxState(waitingForRXComplete);
  DWORD got = 0;
  const DWORD r = ReadComm(port, buffer, size, &got, timeoutMs, true);
  SetRxState(rxTransition);
  if (r == COMM_IO_DONE) return ReadResult::ok;
  if (r == COMM_IO_TIMEOUT) return ReadResult::timeout;
  // An aborted read is a canceled one and not a line error, so it is not logged.
  if (r == COMM_IO_FAILED && GetLastError() != ERROR_OPERATION_ABORTED)
    Logf(LOG_TYPE_ERROR, "CVoskSerialDriver : ReadBlock : bad read error %d", static_cast<int>(GetLastError()));
  return ReadResult::failed;
}

// Reads one unit from the line: a single control byte (length 1), or a data frame of flag, length
// byte, n payload bytes and check byte (length n + 3). Bad sizes and timeouts are counted and
// skipped inside the loop; false means the port can no longer be read.
bool CVoskSerialDriver::ReadEltPacket(uint8_t* f, int& length) {
  bool haveFirst = false;
  for (;;) {
    // Between frames the line may be silent for any time, so only the first byte is awaited
    // without a limit.
    if (!haveFirst && ReadBlock(f, 1, INFINITE) != ReadResult::ok) return false;
    haveFirst = false;
    if ((f[0] & elt::kTypeMask) != elt::kTypeData) {
      length = 1;
      return true;
    }
    const DWORD start = GetTickCount();
    // One budget covers the rest of the frame. If the length byte took 100 ms of 1000, payload and
    // check byte share the remaining 900.
    const DWORD budget = ScaledTimeout(kEltFrameBudgetMs);
    auto left = [&] {
      const DWORD spent = Elapsed(start);
      return spent >= budget ? 0 : budget - spent;
    };
    const char* failure = nullptr;
    ReadResult r = ReadBlock(f + 1, 1, left());
    if (r == ReadResult::failed) return false;
    if (r == ReadResult::timeout) failure = "ReadEltPacket : unable to receive length";
    int n = 0;
    if (failure == nullptr) {
      n = elt::PacketLength(f[0], f[1]);
      // The last test keeps the n + 3 bytes of the frame inside the buffer.
      if (n > elt::kMaxRxPacket || n < elt::kMinRxPacket || n + 3 > elt::kFrameBufferSize) {
        Logf(LOG_TYPE_ERROR, "CVoskSerialDriver : ReadEltPacket : block ill sized [%d]", n);
        CountReceiveFailure();
        // The length byte may itself start the next frame.
        f[0] = f[1];
        haveFirst = true;
        continue;
      }
      r = ReadBlock(f + 2, static_cast<DWORD>(n), left());
      if (r == ReadResult::failed) return false;
      if (r == ReadResult::timeout) failure = "ReadEltPacket : unable to receive data";
    }
    if (failure == nullptr) {
      r = ReadBlock(f + 2 + n, 1, left());
      if (r == ReadResult::failed) return false;
      if (r == ReadResult::timeout) failure = "ReadEltPacket : unable to receive lrc";
    }
    if (failure != nullptr) {
      Log(LOG_TYPE_ERROR, failure);
      // After a gap inside a frame the place in the stream is unknown, so the input is dropped and
      // the next byte is taken as a first one.
      PurgeComm(port, PURGE_RXCLEAR);
      Log(LOG_TYPE_ERROR, "CVoskSerialDriver : ReadEltPacket : timeout");
      CountReceiveFailure();
      continue;
    }
    length = n + 3;
    return true;
  }
}

// Hands the byte to the send thread, which does the writing. It is stored before the event is set,
// and a newer reply replaces one that has not been written yet.
void CVoskSerialDriver::Reply(uint8_t byte) {
  replyByte = byte;
  SetEvent(replySignal);
}

void CVoskSerialDriver::HandleRxPacket(const uint8_t* f, int length) {
  // The lock is held for the whole packet. AdjustRXSequence and ValidateAck take it again, which
  // works because it is recursive.
  std::unique_lock<std::recursive_mutex> hold(sequenceLock, std::defer_lock);
  if (!LockWithin(hold, ScaledTimeout(kEltSequenceLockWaitMs))) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : HandleRxPacket : could not get lock");
    CountReceiveFailure();
    return;
  }
  const uint8_t flag = f[0];
  switch (flag & elt::kTypeMask) {
    case elt::kTypeData: {
      const int n = length - 3;
      // The check covers flag, length byte and payload. With n = 5 the frame has 8 bytes: f[0] to
      // f[6] are combined and compared with f[7].
      if (elt::CheckByte(f, static_cast<std::size_t>(n) + 2) != f[n + 2]) {
        LogDump(LOG_TYPE_ERROR, "HandleRxPacket : lrc or sequence is BAD", f, static_cast<std::size_t>(length));
        PurgeComm(port, PURGE_RXCLEAR);
        CountReceiveFailure();
        Reply(elt::NackFor(flag));
        return;
      }
      if (AdjustRXSequence(f, length)) {
        // The acknowledgement is handed over before the payload goes up, so the session's work on
        // the block does not delay it.
        Reply(elt::AckFor(flag));
        LogDump(LOG_TYPE_TRACE, "HandleRxPacket ", f, static_cast<std::size_t>(length));
        {
          CCriticalSectionObj count(&m_driverLock, "driverLock");
          ++packetsReceived;
          bytesReceived += n;
        }
        PassBlockUp(f + 2, static_cast<uint32_t>(n));
        return;
      }
      Log(LOG_TYPE_ERROR, "AdjustRXSequence : sequence error");
      // The frame was taken before, so it is acknowledged again but not passed up twice. Without a
      // new acknowledgement the peer would go on resending it.
      if (flag & elt::kRetransmit) {
        Log(LOG_TYPE_ERROR, "HandleRxPacket : torvin missed our ack");
        if (flag & elt::kSync) Log(LOG_TYPE_ERROR, "HandleRxPacket : torvin asserting sync in header");
        Reply(elt::AckFor(flag));
      }
      return;
    }
    case elt::kTypeAck:
      if (!outstanding) {
        Log(LOG_TYPE_ERROR, "HandleRxPacket : received ack NOT VALID [no outstanding packet]");
        CountReceiveFailure();
      } else if ((flag & elt::kSequence) == (outstandingFlag & elt::kSequence) && ValidateAck(outstandingFlag)) {
        // ackSignal stands for an acknowledgement, a refusal or a stale frame. The nack and
        // outstandingStale flags tell the send thread which, so they are set before the event.
        nack = false;
        SetEvent(ackSignal);
      } else {
        // An acknowledgement of an earlier frame (its sequence bit differs) does not count.
        Log(LOG_TYPE_ERROR, "HandleRxPacket : received ack NOT VALID");
        CountReceiveFailure();
      }
      return;
    case elt::kTypeNack:
      Log(LOG_TYPE_TRACE, "HandleRxPacket : received nack");
      // A refusal with nothing outstanding has no frame to resend and is ignored.
      if (outstanding) {
        nack = true;
        SetEvent(ackSignal);
      }
      return;
    default:
      if (flag & elt::kPingAnswerBit) {
        Log(LOG_TYPE_TRACE, "HandleRxPacket : received ping resp");
        SetEvent(pingAnswerSignal);
      } else {
        Log(LOG_TYPE_TRACE, "HandleRxPacket : received ping req");
        SetEvent(pingRequestSignal);
      }
      return;
  }
}

// Decides whether a frame is new. False means it must not be passed up, because it is a repeat, is
// out of sequence, or the lock could not be had.
bool CVoskSerialDriver::AdjustRXSequence(const uint8_t* f, int length) {
  std::unique_lock<std::recursive_mutex> hold(sequenceLock, std::defer_lock);
  if (!LockWithin(hold, ScaledTimeout(kEltSequenceLockWaitMs))) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : AdjustRXSequence : could not get lock");
    return false;
  }
  const uint8_t flag = f[0];
  std::vector<uint8_t> key(f + 2, f + length - 1);
  // The retransmit and sync bits are left out of the key, since a resend adds them to a frame that
  // is otherwise the same.
  key.insert(key.begin(), static_cast<uint8_t>(flag & ~(elt::kRetransmit | elt::kSync)));
  // Frames with a sync bit are accepted below whatever their sequence bit is, so a resend of one
  // has to be caught by its content. An ordinary resend is caught by its sequence bit.
  if ((flag & (elt::kGSync | elt::kSync)) != 0 && (flag & elt::kRetransmit) != 0 && key == lastDelivered) {
    // A resend of the frame just passed up whose acknowledgement was lost.
    return false;
  }
  bool accepted = false;
  if (flag & elt::kGSync) {
    // The GSync frame itself does not toggle the bit: the next frame in either direction is
    // expected with sequence 0.
    rxSequence = 0;
    txSequence = 0;
    gsyncPending = false;
    Log(LOG_TYPE_TRACE, "*****AdjustRXSequence : GSync");
    // The peer started afresh: a frame of ours still awaiting its acknowledgement was numbered for
    // the peer's earlier session and can never be acknowledged now, so it is given up at once.
    if (outstanding && (outstandingFlag & elt::kGSync) == 0) {
      outstandingStale = true;
      SetEvent(ackSignal);
    }
    accepted = true;
  } else if (flag & elt::kSync) {
    Log(LOG_TYPE_TRACE, "*****AdjustRXSequence : Sync");
    // Takes over the peer's numbering: a Sync frame with the sequence bit set means the next one
    // should have it clear, and the other way round.
    rxSequence = static_cast<uint8_t>((flag & elt::kSequence) ^ elt::kSequence);
    accepted = true;
  } else if ((flag & elt::kSequence) == rxSequence) {
    rxSequence ^= elt::kSequence;
    accepted = true;
  }
  if (accepted) lastDelivered = std::move(key);
  return accepted;
}

// Takes the flag of our own outstanding frame, not the acknowledgement byte. txSequence moves on
// only here for an acknowledged frame, so resends keep the number of the first try.
bool CVoskSerialDriver::ValidateAck(uint8_t f) {
  std::unique_lock<std::recursive_mutex> hold(sequenceLock, std::defer_lock);
  if (!LockWithin(hold, ScaledTimeout(kEltSequenceLockWaitMs))) {
    Log(LOG_TYPE_ERROR, "CVoskSerialDriver : ValidateAck : could not get lock");
    return false;
  }
  if (f & elt::kSync) Log(LOG_TYPE_TRACE, "*****ValidateAck : sync");
  if (gsyncPending && (f & elt::kGSync)) {
    // The acknowledged GSync starts both directions at 0, as AdjustRXSequence does for a GSync
    // from the peer.
    rxSequence = 0;
    txSequence = 0;
    gsyncPending = false;
    Log(LOG_TYPE_TRACE, "*****ValidateAck : gsync");
    return true;
  }
  if ((f & elt::kSequence) == txSequence) {
    txSequence ^= elt::kSequence;
    return true;
  }
  Log(LOG_TYPE_ERROR, "ValidateAck : sequence error");
  return false;
}

// ---------------------------------------------------------------------------------------------
// Send thread
// ---------------------------------------------------------------------------------------------

DWORD CVoskSerialDriver::SendThread() {
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Send thread starting");
  MSG msg;
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  PurgeComm(port, PURGE_TXCLEAR);
  SetTxState(txTransition);
  bool goOn = true;
  // Each round waits in one of two ways: for an acknowledgement while a frame is outstanding,
  // otherwise for new data. New frames are thus not taken from the queue before the last one is
  // settled. False from either ends the thread.
  while (goOn) {
    bool waitingForAck;
    {
      std::lock_guard<std::recursive_mutex> hold(sequenceLock);
      waitingForAck = outstanding;
    }
    goOn = waitingForAck ? SendWaitForAck() : SendWaitForData();
  }
  SetCommState(commLoss);
  SetTxState(txExiting);
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Send thread, terminating");
  SetTxState(txError);
  if (!closing) PostDriverEvent(threadExit);
  Log(LOG_TYPE_TRACE, "CVoskSerialDriver Send thread terminated");
  return 0;
}

// The limit goes both ways: the time used is taken off it. From 1000 ms, a write that takes 250
// leaves 750, so calls that share writeBudget draw on one allowance.
bool CVoskSerialDriver::SendBlock(const uint8_t* bytes, DWORD n, DWORD& limit) {
  SetTxState(waitingForTXComplete);
  const DWORD start = GetTickCount();
  DWORD written = 0;
  const DWORD r = WriteComm(port, bytes, n, &written, limit, true);
  if (r == COMM_IO_TIMEOUT) Log(LOG_TYPE_ERROR, "SendBlock : timeout");
  if (r == COMM_IO_FAILED && GetLastError() != ERROR_OPERATION_ABORTED)
    Logf(LOG_TYPE_ERROR, "CVoskSerialDriver : SendBlock : bad send error %d", static_cast<int>(GetLastError()));
  if (r == COMM_IO_DONE) {
    const DWORD spent = Elapsed(start);
    FlushCommBuffers(port, spent >= limit ? 0 : limit - spent);
  }
  const DWORD spent = Elapsed(start);
  limit = spent >= limit ? 0 : limit - spent;
  SetTxState(txTransition);
  // The pause follows failed writes too and is not taken off the limit, which was worked out
  // before it.
  Sleep(ScaledTimeout(kEltPostWritePauseMs));
  return r == COMM_IO_DONE;
}

// Milliseconds until the next ping, 0 when it is due. While a ping is unanswered the retry
// interval applies instead of the normal one.
DWORD CVoskSerialDriver::PingWait() {
  if (pingDueNow) return 0;
  const DWORD interval = ScaledTimeout(missedPings == 0 ? kEltPingIntervalMs : kEltPingRetryIntervalMs);
  const DWORD spent = Elapsed(lastPingTick);
  return spent >= interval ? 0 : interval - spent;
}

void CVoskSerialDriver::LinkAlive() {
  // The exchange lets only the first contact after an open post driverRunning, which clears the
  // driver box's retry count. Later calls tell the session only when the state was lost.
  if (firstContact.exchange(false)) {
    SetCommState(commOK);
    PostDriverEvent(driverRunning);
  } else if (GetCommState() == commLoss) {
    SetCommState(commOK);
  }
}

// Index 1 reply, 2 ping request, 3 ping answer (the same in both waits). False ends the loop.
bool CVoskSerialDriver::HandleLineSignal(DWORD index) {
  if (index == 1) {
    ResetEvent(replySignal);  // before the byte is read: a newer reply sets it again
    const uint8_t b = replyByte;
    // Replies draw on the shared writeBudget, while pings and new frames get a limit of their own.
    return SendBlock(&b, 1, writeBudget);
  }
  if (index == 2) {
    ResetEvent(pingRequestSignal);
    DWORD limit = ScaledTimeout(kEltWriteLimitMs);
    const bool written = SendBlock(&elt::kPingAnswer, 1, limit);
    // A ping request from the peer proves the link as well as an answer does, so our own count of
    // missed pings starts again.
    missedPings = 0;
    pingDueNow = false;
    lastPingTick = GetTickCount();
    LinkAlive();
    return written;
  }
  ResetEvent(pingAnswerSignal);
  missedPings = 0;
  pingDueNow = false;
  lastPingTick = GetTickCount();
  writeBudget = ScaledTimeout(kEltWriteBudgetMs);
  LinkAlive();
  return true;
}

// Sends a ping when one is due. False means the peer has been silent too long or the write failed,
// and ends the send thread.
bool CVoskSerialDriver::PingIfDue(const char* pingedOutText) {
  if (PingWait() != 0) return true;
  // Tested before the ping is sent. With a limit of 3, four pings go out unanswered, and the link
  // ends when the fifth would be due.
  if (missedPings > kEltMaxMissedPings) {
    Log(LOG_TYPE_ERROR, pingedOutText);
    return false;
  }
  DWORD limit = ScaledTimeout(kEltWriteLimitMs);
  if (!SendBlock(&elt::kPingRequest, 1, limit)) return false;
  ++missedPings;
  pingDueNow = false;
  lastPingTick = GetTickCount();
  return true;
}

// Waits on the given handles and the thread's queue; a quit message ends the loop.
namespace {
DWORD WaitLine(DWORD count, const HANDLE* handles, DWORD timeoutMs, bool& quit) {
  quit = false;
  // MWMO_INPUTAVAILABLE makes the wait return for messages already in the queue too, so a quit
  // that arrived earlier is not slept through.
  const DWORD w = MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE);
  // The queue comes after the handles, so its index is their count. The messages are all removed,
  // and only WM_QUIT has a meaning here.
  if (w == WAIT_OBJECT_0 + count) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) quit = true;
    }
  }
  return w;
}
}  // namespace

bool CVoskSerialDriver::SendWaitForData() {
  writeBudget = ScaledTimeout(kEltWriteBudgetMs);
  // When several are signaled the lowest index wins, so packetSignal would hide a waiting reply.
  // That is why replySignal is looked at again below.
  const HANDLE handles[4] = {packetSignal, replySignal, pingRequestSignal, pingAnswerSignal};
  bool quit = false;
  const DWORD w = WaitLine(4, handles, PingWait(), quit);
  if (quit || w == WAIT_FAILED) return false;
  // An acknowledgement still to be written goes before any queued frame, which may answer the
  // acknowledged one: were it overtaken, the peer would take the late acknowledgement of its GSync
  // frame as the reset of its receive sequence and refuse our frame that came before it.
  if (w == WAIT_OBJECT_0 && WaitForSingleObject(replySignal, 0) == WAIT_OBJECT_0) return HandleLineSignal(1);
  if (w == WAIT_OBJECT_0) {
    uint8_t* packet = nullptr;
    int32_t id = 0;
    // The packet now belongs to this thread and starts with its two-byte length. Each way out from
    // here on has to free it.
    packetQueue.Receive(&packet, &id, ScaledTimeout(kEltDequeueWaitMs));
    if (packet == nullptr) {
      Log(LOG_TYPE_ERROR, "SendWaitForData : NULL packet received");
      return false;
    }
    CountQueued(-1);
    uint16_t length;
    std::memcpy(&length, packet, sizeof length);
    const std::size_t n = length;
    // QueuePacket already refuses such lengths. The test is repeated because the copy below goes
    // into the fixed frame buffer.
    if (n > static_cast<std::size_t>(elt::kMaxTxPacket)) {
      CEltMessageQueue::FreePacket(packet);
      Log(LOG_TYPE_ERROR, "SendWaitForData : packet > 1024");
      return false;
    }
    {
      std::lock_guard<std::recursive_mutex> hold(sequenceLock);
      // Bits 8 and 9 of the length go into bits 4 and 5 of the flag: 300 is 0x12C, which puts 0x10
      // in the flag and 0x2C in the next byte. GSync is added to each new frame until the reset is
      // settled.
      frame[0] = static_cast<uint8_t>(((n >> 8) & 0x03) << 4) | txSequence | (gsyncPending ? elt::kGSync : 0);
      frame[1] = static_cast<uint8_t>(n & 0xFF);
      std::memcpy(frame + 2, packet + sizeof length, n);
      frame[n + 2] = elt::CheckByte(frame, n + 2);
      frameLength = static_cast<int>(n + 3);
      // Outstanding before the write: the acknowledgement may come back before the write returns.
      ResetEvent(ackSignal);
      nack = false;
      outstandingStale = false;
      outstanding = true;
      outstandingFlag = frame[0];
    }
    // The frame buffer keeps its own copy for resends, so the packet can go now.
    CEltMessageQueue::FreePacket(packet);
    outstandingId = id;
    resendCount = 0;
    sentTick = GetTickCount();
    DWORD limit = ScaledTimeout(kEltWriteLimitMs);
    if (!SendBlock(frame, static_cast<DWORD>(frameLength), limit)) {
      Log(LOG_TYPE_ERROR, "SendWaitForData : Send took too long");
      return false;
    }
    LogDump(LOG_TYPE_TRACE, "SendWaitForData sent", frame, static_cast<std::size_t>(frameLength));
    // Taken again after the write, so that the time a long frame spends on the line does not count
    // toward the resend interval.
    sentTick = GetTickCount();
    writeBudget = ScaledTimeout(kEltWriteBudgetMs);
    return true;
  }
  if (w >= WAIT_OBJECT_0 + 1 && w <= WAIT_OBJECT_0 + 3) return HandleLineSignal(w - WAIT_OBJECT_0);
  if (w == WAIT_TIMEOUT) return PingIfDue("SendWaitForData : pinged out already");
  return true;  // other thread messages: wait again
}

// Ends the wait for an acknowledgement, so SendThread goes back to taking data. Callers must read
// outstandingId first, since it is cleared here.
void CVoskSerialDriver::ClearOutstanding() {
  std::lock_guard<std::recursive_mutex> hold(sequenceLock);
  outstanding = false;
  outstandingStale = false;
  outstandingFlag = 0;
  resendCount = 0;
  outstandingId = 0;
  sentTick = 0;
}

bool CVoskSerialDriver::Resend() {
  // The count starts at 0 and grows with each resend written, so the frame is given up on the call
  // after the last allowed one. The false then ends the send thread, and the reconnect is left to
  // the driver box.
  if (resendCount >= kEltMaxResends) {
    ReportTxFailed(outstandingId);
    Logf(LOG_TYPE_ERROR, "SendWaitForAck : no acknowledgement after five resends, msg id %d", outstandingId);
    {
      CCriticalSectionObj hold(&m_driverLock, "driverLock");
      ++packetSendFailures;
    }
    ClearOutstanding();
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(sequenceLock);
    frame[0] |= elt::kRetransmit;
    // The first three resends (counts 0, 1 and 2) carry only the retransmit bit. From the fourth
    // on, Sync asks the peer to take over our sequence number, in case the two sides have lost
    // step.
    if (resendCount > 2) frame[0] |= elt::kSync;
    // The flag has changed, so the check byte must be worked out again, over everything but
    // itself.
    frame[frameLength - 1] = elt::CheckByte(frame, static_cast<std::size_t>(frameLength) - 1);
    outstandingFlag = frame[0];
  }
  if (!SendBlock(frame, static_cast<DWORD>(frameLength), writeBudget)) {
    Log(LOG_TYPE_ERROR, "SendWaitForAck : Send took too long");
    return false;
  }
  LogDump(LOG_TYPE_TRACE, "SendWaitForAck resent", frame, static_cast<std::size_t>(frameLength));
  ++resendCount;
  sentTick = GetTickCount();
  return true;
}

bool CVoskSerialDriver::SendWaitForAck() {
  if (missedPings > kEltMaxMissedPings) {
    Log(LOG_TYPE_ERROR, "SendWaitForAck : pinged out already");
    return false;
  }
  const DWORD resendAfter = ScaledTimeout(kEltResendIntervalMs);
  // If 1000 ms of a 3000 ms interval have gone, 2000 remain. The wait below ends at the earlier of
  // that and the next ping.
  const DWORD sinceSent = Elapsed(sentTick);
  const DWORD untilResend = sinceSent >= resendAfter ? 0 : resendAfter - sinceSent;
  const HANDLE handles[4] = {ackSignal, replySignal, pingRequestSignal, pingAnswerSignal};
  bool quit = false;
  const DWORD w = WaitLine(4, handles, std::min(PingWait(), untilResend), quit);
  if (quit || w == WAIT_FAILED) return false;
  if (w == WAIT_OBJECT_0) {
    // Reset before the flags are read, so that a signal raised from here on wakes the next wait.
    ResetEvent(ackSignal);
    bool stale;
    {
      std::lock_guard<std::recursive_mutex> hold(sequenceLock);
      stale = outstandingStale;
    }
    if (stale) {
      Logf(LOG_TYPE_ERROR, "SendWaitForAck : the peer started again, msg id %d given up", outstandingId);
      ReportTxFailed(outstandingId);
      {
        CCriticalSectionObj hold(&m_driverLock, "driverLock");
        ++packetSendFailures;
      }
      nack = false;
      ClearOutstanding();
      // The link itself goes on: only this frame is lost, and the next one is taken from the
      // queue.
      return true;
    }
    // Reading and clearing in one step, so that this refusal is not found again on the next
    // signal.
    if (!nack.exchange(false)) {
      // An acknowledged frame shows the link is up. That goes first: the session drops a frame's
      // status while it counts the link lost, and the frame's endpoint then never sends again.
      LinkAlive();
      ReportTxDone(outstandingId);
      {
        CCriticalSectionObj hold(&m_driverLock, "driverLock");
        ++packetsSent;
        // Only payload bytes count: the flag, length and check bytes are taken off, as on the
        // receiving side.
        bytesSent += frameLength - 3;
      }
      ClearOutstanding();
      return true;
    }
    Log(LOG_TYPE_TRACE, "SendWaitForAck : NACK");
    return Resend();
  }
  if (w >= WAIT_OBJECT_0 + 1 && w <= WAIT_OBJECT_0 + 3) return HandleLineSignal(w - WAIT_OBJECT_0);
  if (w != WAIT_TIMEOUT) return true;
  if (PingWait() == 0) {
    DWORD limit = ScaledTimeout(kEltWriteLimitMs);
    if (!SendBlock(&elt::kPingRequest, 1, limit)) return false;
    ++missedPings;
    pingDueNow = false;
    lastPingTick = GetTickCount();
    // Tested right after the ping here: with a limit of 3 the fourth unanswered ping ends the link
    // at once, whereas PingIfDue waits one interval more.
    if (missedPings > kEltMaxMissedPings) {
      Log(LOG_TYPE_ERROR, "SendWaitForAck : pinged out already");
      return false;
    }
  }
  // Measured afresh, because a timeout may have been for the ping alone, and writing the ping may
  // have used up the rest of the interval.
  if (Elapsed(sentTick) >= resendAfter) return Resend();
  return true;
}

}  // namespace devlink
