// The link harness: machine services' side of the device link, alone. It builds the stack with the
// session controller's link side, opens the serial, USB or RNDIS link through the driver box, and
// makes RPC calls of the call catalogue with the device-API codecs, rendering each reply as XML.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace linkharness {

struct CallRequest {
  std::string name;
  // The request value as XDR bytes (hex, white space allowed); decoded with the request type's
  // codec into the value that the call then encodes. Empty for a call without a request value.
  std::string requestHex;
};

enum class Link { serial, usb, rndis };

struct Options {
  Link link = Link::serial;
  std::string devicePath;     // serial: the copier's line (a terminal device); "COM n" is pointed at it
  int comPort = 1;
  std::string catalogue;      // CallData.csv
  std::string codecLibrary;   // libYarroApiXdr.so
  std::vector<CallRequest> calls;
  uint32_t linkTimeoutMs = 20000;  // until the link reports Comm OK
  uint32_t callTimeoutMs = 60000;  // per call, past the RPC layer's own time-outs
  uint16_t destination = 1;        // network address of the copier's programs
  // USB and RNDIS: the driver extension's settings (default: those beside the linked extension). A
  // private copy of the extension runs with them, its link probe set to the link chosen.
  std::string extensionSettings;
  uint32_t repeat = 1;  // each call is made this many times
};

struct CallResult {
  std::string name;
  std::string requestType;
  std::string replyType;
  uint16_t remotePort = 0;  // the port rpcbind gave for the call's program
  bool ok = false;
  std::string xml;    // the reply rendered as XML
  std::string error;  // why the call failed
  double seconds = 0;  // from the call to its delivery
};

// The calls made when none are named.
std::vector<CallRequest> DefaultCalls();

// Parses "NAME" or "NAME=HEX".
CallRequest ParseCall(const std::string& text);

// One run at a time (the RPC layer is process-wide). Writes progress and every reply to out. True
// when the link came up and every call answered with a decoded reply; otherwise error says what
// failed first. A link that goes down during a call fails that call and ends the run.
bool Run(const Options& options, std::ostream& out, std::vector<CallResult>* results, std::string* error);

}  // namespace linkharness
