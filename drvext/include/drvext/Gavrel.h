// The driver extension's exports and the window messages it sends to its owner window.
#pragma once

#include <cstdint>

#include "platform/thread.h"

constexpr win::UINT WM_DRIVEREXT_STATUS = 0x40C;  // posted: (kind, link state or message id)
constexpr win::UINT WM_DRIVEREXT_NOTIFY = 0x410;  // sent: (length, packet valid during the call)

constexpr win::WPARAM DRIVEREXT_LINK_STATE = 0;
constexpr win::WPARAM DRIVEREXT_TX_DONE = 1;
constexpr win::WPARAM DRIVEREXT_TX_FAILED = 2;

constexpr win::LPARAM DRIVEREXT_COMM_LOSS = 2;
constexpr win::LPARAM DRIVEREXT_COMM_OK = 3;

extern "C" {
win::DWORD DialPhoneNumberEx(win::DWORD number);
void DriverPauseTxRx(win::DWORD pause);
win::DWORD InitializeDriverExt(win::HWND owner);
win::DWORD InitializeProtocol(win::HWND owner, win::DWORD a, win::DWORD b);
win::DWORD InitializeUSBDriverExt(win::HWND owner);
win::DWORD RemoveDriverExt();
void SetDatalinkPingEx(win::DWORD state);
void SetGlobalSync();
void SetSerialPortEx(win::DWORD state);
void SetTextModeV1(win::DWORD mode);
win::DWORD ShowAdvancedFeatures();
win::DWORD ShowCommConfig();
win::DWORD ShutdownDriverExt();
win::DWORD StartDriverExt();
win::DWORD TXEltPacket(const std::uint8_t* packet, win::DWORD length, win::DWORD messageId);
}
