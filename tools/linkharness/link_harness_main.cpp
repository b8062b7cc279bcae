// link-harness: machine services' side of the serial, USB or RNDIS link against a copier (or the
// simulated one).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Harness.h"
#include "apixdr/XdrLookup.h"

namespace {

const char kUsage[] =
    "usage: link-harness --device PATH | --usb | --rndis --catalogue CallData.csv [options]\n"
    "  --device PATH        the copier's serial line (a terminal device, e.g. the simulator's pty)\n"
    "  --usb, --rndis       the USB or RNDIS link of the driver extension\n"
    "  --extension-settings FILE  its settings (default: those beside the extension library)\n"
    "  --com N              the COM port number pointed at it (default 1)\n"
    "  --catalogue FILE     the call catalogue\n"
    "  --codecs FILE        the codec library (default <program folder>/Support/libYarroApiXdr.so)\n"
    "  --call NAME[=HEX]    a call of the catalogue, with its request value as XDR bytes; repeatable\n"
    "                       (default: a few status and configuration calls)\n"
    "  --link-timeout MS    wait for the link to come up (default 20000)\n"
    "  --call-timeout MS    wait for each reply (default 60000)\n"
    "  --repeat N           make the calls N times (default 1)\n"
    "  --get REMOTE[:LOCAL] after the calls, fetch a file of the copier by TFTP; repeatable\n"
    "  --put LOCAL[:REMOTE] send a file to the copier by TFTP; repeatable\n"
    "  --folder DIR         where the local files of --get and --put are (default .)\n"
    "  --burst NAME[=HEX]   last, hand this call to the RPC layer --burst-count times at once\n"
    "  --burst-count N      (default 100)\n";

// Accepts a decimal number only if digits were read, nothing follows them and the result is at
// most max: with max 255, "12" passes, while "", "12x" and "256" fail. On failure *value keeps its
// old content. Lower bounds are left to the caller.
bool Number(const char* text, uint32_t max, uint32_t* value) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Exit status: 0 for success or help, 1 when the run failed, 2 when the command line was unusable
// and nothing was started.
int main(int argc, char** argv) {
  linkharness::Options o;
  // Defaults go in before the arguments are read, so an option given on the command line replaces
  // them.
  o.codecLibrary = XdrCodecLibrary::DefaultPath();
  o.folder = ".";
  uint32_t burstCount = 100;
  std::string burst;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    uint32_t n = 0;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--usb" || a == "--rndis") {
      o.link = a == "--usb" ? linkharness::Link::usb : linkharness::Link::rndis;
      // These flags stand alone, so this skips the extra ++i at the end of the loop, which would
      // swallow the next argument.
      continue;
    } else if (v == nullptr) {
      // Every option tested below takes a value, so from here on v is not null. An unknown word at
      // the very end also lands here, hence the wording.
      std::cerr << "link-harness: " << a << " needs a value (or is unknown)\n" << kUsage;
      return 2;
    } else if (a == "--device") {
      o.devicePath = v;
    } else if (a == "--com" && Number(v, 255, &n) && n >= 1) {
      o.comPort = static_cast<int>(n);
    } else if (a == "--catalogue") {
      o.catalogue = v;
    } else if (a == "--codecs") {
      o.codecLibrary = v;
    } else if (a == "--call") {
      o.calls.push_back(linkharness::ParseCall(v));
    } else if (a == "--link-timeout" && Number(v, 3600000, &n)) {
      o.linkTimeoutMs = n;
    } else if (a == "--call-timeout" && Number(v, 3600000, &n)) {
      o.callTimeoutMs = n;
    } else if (a == "--repeat" && Number(v, 1000000, &n) && n >= 1) {
      o.repeat = n;
    } else if (a == "--extension-settings") {
      o.extensionSettings = v;
    } else if (a == "--burst") {
      burst = v;
    } else if (a == "--burst-count" && Number(v, 100000, &n) && n >= 1) {
      burstCount = n;
    } else if (a == "--get" || a == "--put") {
      // NAME or FIRST:SECOND (a colon is never part of a transferred file's name)
      std::string first = v, second = v;
      if (size_t colon = first.find(':'); colon != std::string::npos) {
        // The tail is copied before first is cut at the colon. Only the first colon splits:
        // "a:b:c" gives "a" and "b:c". Without a colon both names stay the same.
        second = first.substr(colon + 1);
        first.resize(colon);
      }
      linkharness::Transfer t;
      t.put = a == "--put";
      // The source comes first in both options: "--get report.bin:got.bin" reads remote report.bin
      // into local got.bin, "--put job.bin:sent.bin" sends local job.bin as remote sent.bin.
      t.remote = t.put ? second : first;
      t.local = t.put ? first : second;
      o.transfers.push_back(t);
    } else if (a == "--folder") {
      o.folder = v;
    } else {
      // A known option with a number that is malformed or out of range, such as "--com 0", fails
      // its own condition and falls through to here too.
      std::cerr << "link-harness: bad option " << a << " " << v << "\n" << kUsage;
      return 2;
    }
    // Steps over the value just used; the loop's own ++i then moves to the next option.
    ++i;
  }
  // Checked after the loop because the options may come in any order; only the serial link needs a
  // device path.
  if ((o.link == linkharness::Link::serial && o.devicePath.empty()) || o.catalogue.empty()) {
    std::cerr << "link-harness: --device (or --usb, --rndis) and --catalogue are needed\n" << kUsage;
    return 2;
  }
  // Also put off until all options are read, so --burst-count may stand before or after --burst.
  // Without --burst the count stays 0 in the options and the number given has no effect.
  if (!burst.empty()) {
    o.burstCall = linkharness::ParseCall(burst);
    o.burstCount = burstCount;
  }
  std::string error;
  linkharness::Report report;
  bool ok = linkharness::Run(o, std::cout, &report, &error);
  // Pushes the replies out before the failure message goes to the other stream, so the two appear
  // in order on a shared terminal.
  std::cout.flush();
  if (!ok) {
    std::cerr << "link-harness: FAILED: " << error << "\n";
    return 1;
  }
  std::cout << "link-harness: " << report.calls.size() << " calls answered\n";
  return 0;
}
