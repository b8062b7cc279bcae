// The link harness: machine services' side of the device link, alone. It builds the stack with the
// session controller's link side, opens the serial, USB or RNDIS link through the driver box, makes
// RPC calls of the call catalogue with the device-API codecs (rendering each reply as XML) or a timed
// burst of them, and moves files by TFTP.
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

// A file moved by TFTP, the PC being the client.
struct Transfer {
  bool put = false;     // false: get (copier to PC); true: put (PC to copier)
  std::string remote;   // the file's name on the copier
  std::string local;    // the file's name in Options::folder
  std::string mode = "octet";
};

struct Options {
  Link link = Link::serial;
  std::string devicePath;     // serial: the copier's line (a terminal device); "COM n" is pointed at it
  int comPort = 1;
  std::string catalogue;      // CallData.csv
  std::string codecLibrary;   // libYarroApiXdr.so
  std::vector<CallRequest> calls;
  // File transfers, one after the other, after the calls; local files live in folder.
  std::vector<Transfer> transfers;
  std::string folder;
  // A burst, last: burstCount calls of burstCall handed to the RPC layer at once.
  CallRequest burstCall;
  uint32_t burstCount = 0;
  uint32_t linkTimeoutMs = 20000;  // until the link reports Comm OK
  uint32_t callTimeoutMs = 60000;  // per call, past the RPC layer's own time-outs
  uint32_t transferTimeoutMs = 600000;  // per transfer, to its answer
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

// Times are steady-clock nanoseconds (CLOCK_MONOTONIC: comparable across the processes of a host).
struct BurstResult {
  std::string name;
  uint32_t count = 0;
  uint32_t answered = 0;  // delivered with a decoded reply
  int64_t startNs = 0;    // before the first call was handed over
  int64_t endNs = 0;      // the last delivery
  std::string error;
};

struct TransferResult {
  Transfer transfer;
  bool ok = false;       // the last block went through and the answer says ftp_success
  uint64_t bytes = 0;    // the local file's size afterwards
  int64_t startNs = 0;   // before the request went out
  int64_t endNs = 0;     // the last block through
  std::string error;
};

struct Report {
  std::vector<CallResult> calls;
  BurstResult burst;
  std::vector<TransferResult> transfers;
};

// The calls made when nothing else is asked for.
std::vector<CallRequest> DefaultCalls();

// Parses "NAME" or "NAME=HEX".
CallRequest ParseCall(const std::string& text);

// One run at a time (the RPC layer is process-wide). Writes progress and every reply to out. True
// when the link came up, every call and the burst answered with decoded replies and every transfer
// succeeded; otherwise error says what failed first. A link that goes down during a call fails that
// call and ends the run.
bool Run(const Options& options, std::ostream& out, Report* report, std::string* error);

}  // namespace linkharness
