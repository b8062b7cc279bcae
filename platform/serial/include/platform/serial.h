// Serial ports ("COM n") with the shape of the Windows communications calls, on termios.
//
// Port names: "COM n" (n from 1 to 255, also written "\\.\COMn") maps to a device path through
// the port settings file, an INI file read with the profile functions: section "Ports", key
// "COMn", value the device path (for example COM1=/dev/pts/5). The file is "ports.ini" in the
// folder of the running program unless SetCommPortSettingsFile names another one. A port without
// a setting is /dev/ttyS<n-1>. The path must be absolute and name a terminal device; anything else
// is refused.
//
// A port is opened exclusively (TIOCEXCL and an flock), non-blocking, in raw mode. Reads and
// writes take their own time limit and finish within the call: they wait for the line, for the
// limit, for a message posted to the calling thread (when asked) and for CloseCommPort, which
// wakes every call blocked on the port. The port's time-out settings are kept for
// GetCommTimeouts only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/thread.h"

namespace win {

using BYTE = std::uint8_t;

struct COMMPORT__;
using HCOMM = COMMPORT__*;  // null: no port

// GetLastError codes of this library (besides those of platform/thread).
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;

// PurgeComm flags.
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// DCB values.
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD CBR_19200 = 19200;

// COMMPROP capabilities.
constexpr DWORD PCF_TOTALTIMEOUTS = 0x0040;
constexpr DWORD PCF_INTTIMEOUTS = 0x0080;

struct DCB {
  DWORD DCBlength = sizeof(DCB);
  DWORD BaudRate = 0;
  bool fBinary = true;
  bool fParity = false;  // input parity checking
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  DWORD fDtrControl = DTR_CONTROL_DISABLE;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;  // not available here: refused when set
  bool fNull = false;       // not available here: refused when set
  DWORD fRtsControl = RTS_CONTROL_DISABLE;
  bool fAbortOnError = false;
  BYTE ByteSize = 8;
  BYTE Parity = NOPARITY;
  BYTE StopBits = ONESTOPBIT;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout = 0;
  DWORD ReadTotalTimeoutMultiplier = 0;
  DWORD ReadTotalTimeoutConstant = 0;
  DWORD WriteTotalTimeoutMultiplier = 0;
  DWORD WriteTotalTimeoutConstant = 0;
};

struct COMMPROP {
  DWORD dwMaxBaud = 0;
  DWORD dwProvCapabilities = 0;
  DWORD dwCurrentTxQueue = 0;
  DWORD dwCurrentRxQueue = 0;
};

// The port settings file (empty: "ports.ini" beside the running program).
void SetCommPortSettingsFile(const std::string& path);
// The device path of a port name; empty when the name is not "COM n".
std::string CommPortDevicePath(const char* portName);

// Opens the port for reading and writing, exclusively. Null on failure: ERROR_INVALID_NAME (not a
// port name or not an absolute path), ERROR_FILE_NOT_FOUND (no such device, or not a terminal),
// ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION (open elsewhere), ERROR_GEN_FAILURE.
HCOMM OpenCommPort(const char* portName);
// Wakes every call blocked on the port (they fail with ERROR_OPERATION_ABORTED), waits for them
// to leave, and closes the device. The handle is invalid afterwards.
bool CloseCommPort(HCOMM port);

// Driver queue sizes: kept, the kernel's buffers are used as they are.
bool SetupComm(HCOMM port, DWORD inQueue, DWORD outQueue);
// The clear flags drop what the kernel holds in that direction. Every read and write here ends
// within its call, so the abort flags have nothing to cancel.
bool PurgeComm(HCOMM port, DWORD flags);
bool GetCommProperties(HCOMM port, COMMPROP* properties);
bool GetCommState(HCOMM port, DCB* dcb);
// Line settings: baud rate (standard rates), 5 to 8 data bits, no, odd or even parity, one or two
// stop bits, RTS/CTS and XON/XOFF flow control; DTR and RTS are raised or dropped where the
// device has them (a pseudo-terminal has none). ERROR_INVALID_PARAMETER for anything else.
bool SetCommState(HCOMM port, const DCB* dcb);
bool GetCommTimeouts(HCOMM port, COMMTIMEOUTS* timeouts);
bool SetCommTimeouts(HCOMM port, const COMMTIMEOUTS* timeouts);

// Results of ReadComm and WriteComm.
constexpr DWORD COMM_IO_DONE = 0;           // every byte moved
constexpr DWORD COMM_IO_MESSAGE = 1;        // a message was posted to the calling thread
constexpr DWORD COMM_IO_TIMEOUT = WAIT_TIMEOUT;
constexpr DWORD COMM_IO_FAILED = WAIT_FAILED;  // see GetLastError

// Moves exactly size bytes unless the limit (ms, INFINITE for none) runs out, a message is
// posted to the calling thread (wakeOnMessage; the message stays queued), the port is closed, or
// the line fails (ERROR_BROKEN_PIPE when the other end hung up). *transferred gets the bytes
// moved in every case.
DWORD ReadComm(HCOMM port, void* buffer, DWORD size, DWORD* transferred, DWORD timeoutMs,
               bool wakeOnMessage);
DWORD WriteComm(HCOMM port, const void* buffer, DWORD size, DWORD* transferred, DWORD timeoutMs,
                bool wakeOnMessage);
// Waits until the bytes written have left the kernel's buffer, up to the limit; false on
// time-out (ERROR_TIMEOUT) or a closed port.
bool FlushCommBuffers(HCOMM port, DWORD timeoutMs);

}  // namespace win
