// Reading the connection description (kivoConxInfo:ConnectionInfo) that starts a session: the
// link type and the session options. Choices are told by the name of the first child element;
// the number inside it is not read.
#pragma once

#include <cstdint>
#include <string>

namespace machsvcs {

enum ConnectionType : int32_t { kConnSerial = 0, kConnRemote = 1, kConnSimulation = 2, kConnUsb = 3 };

struct SessionOptions {
  int32_t mode = 0;  // 0 no diagnostic session, 3 non-intrusive, 4 intrusive
  bool configReadOnConnect = false;
  std::string serialNumber;
  bool failOnMismatch = false;
  int32_t autoVersionMode = 0;  // 0 AutoSwitch, 1 NoSwitchDefault, 2 NoSwitchLastVersion
  int32_t mismatchSetting = 0;  // 0 userChoice, 1 defaultVersion, 2 lastVersion, 3 failConnection
};

// Updates the options from the description, as at each session start: options whose element
// block is missing keep their previous values.
void ParseSessionOptions(const std::string& conxInfo, SessionOptions* options);

// The connection type of the first child of "type" (serial 0, remote 1, simulation 2, usb 3);
// serial when missing or unknown, and then *recognised (when asked) is false; *missing (when
// asked) tells that there is no such child.
int32_t ParseConnectionType(const std::string& conxInfo, bool* recognised = nullptr, bool* missing = nullptr);

// The own RPC program and session client id of a connection type.
inline uint32_t OwnProgram(int32_t connectionType) { return connectionType == kConnRemote ? 0x20000013 : 0x20000035; }
inline uint32_t SessionClientId(int32_t connectionType) { return connectionType == kConnRemote ? 34 : 18; }

}  // namespace machsvcs
