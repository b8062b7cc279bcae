// The fifteen exports of the driver extension.
#include "GavrelApp.h"
#include "Trace.h"
#include "drvext/Gavrel.h"

using gavrel::App;
using gavrel::Trace;
using win::DWORD;

extern "C" {

DWORD DialPhoneNumberEx(DWORD) { return 1; }

void DriverPauseTxRx(DWORD) {}

DWORD InitializeDriverExt(win::HWND owner) { return App().InitializeDriverExt(owner); }

// Remembers the owner window and opens nothing; a later SetSerialPortEx opens the link for that
// window.
DWORD InitializeProtocol(win::HWND owner, DWORD, DWORD) {
  App().StoreOwner(owner);
  return 0;
}

DWORD InitializeUSBDriverExt(win::HWND owner) { return App().InitializeDriverExt(owner); }

DWORD RemoveDriverExt() { return 1; }

void SetDatalinkPingEx(DWORD state) {
  Trace("Gavrel.dll:  SetDatalinkPingEx called with state = %d\n", static_cast<int>(state));
  // Any state other than 0 switches the timer on.
  App().EnablePingTimer(state != 0);
}

void SetGlobalSync() {}

void SetSerialPortEx(DWORD state) {
  Trace("Gavrel.dll:  SetSerialPortEx called with state = %d\n", static_cast<int>(state));
  if (state != 0) {
    App().OpenByRequest(App().Owner());
  } else {
    // Marked as closing first, so that threads whose reads or sends fail during the close do not
    // report a lost link. The ping timer stops before Close, because a tick that finds the link
    // closed would try to open it again.
    App().SetClosing();
    App().EnablePingTimer(false);
    App().Close();
  }
}

void SetTextModeV1(DWORD) {}

DWORD ShowAdvancedFeatures() { return 1; }

DWORD ShowCommConfig() { return 1; }

DWORD ShutdownDriverExt() {
  Trace("Gavrel.dll:  ShutdownDriverExt called\n");
  return static_cast<DWORD>(App().Shutdown());
}

DWORD StartDriverExt() { return 1; }

DWORD TXEltPacket(const std::uint8_t* packet, DWORD length, DWORD messageId) {
  // The result tells only about queuing; the outcome follows as a status message with this ID.
  return static_cast<DWORD>(App().Send(packet, length, messageId));
}

}  // extern "C"
