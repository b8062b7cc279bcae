// A scripted bridge peer on a real socket for the main dialog's tests: starts bridge-peer, points
// the settings' port at it, and reads the requests it recorded.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "../../sim/tests/SimProcess.h"

namespace uitest {

// Machine messages as bridge-peer scripts write them (line feeds escaped).
inline const std::string kPeerReady =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n    <machine-status status='ready' "
    "/>\\n</machine-message>\\n";
inline const std::string kPeerNotResponding =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n    <machine-status "
    "status='not-responding' />\\n</machine-message>\\n";
// Trays 1 (letter, plain), 2 (narrow), 3 (letter, transparencies), 5 (letter, one-sided type); a finisher.
inline const std::string kPeerConfig =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-config'>\\n    <machine-config>\\n        <tray-config>\\n"
    "            <tray id='1' width='216' height='279' paper-type='0' paper-color='0' priority='2' assignment='0' />\\n"
    "            <tray id='2' width='148' height='210' paper-type='0' paper-color='0' priority='3' assignment='0' />\\n"
    "            <tray id='3' width='216' height='279' paper-type='4' paper-color='0' priority='4' assignment='0' />\\n"
    "            <tray id='5' width='216' height='279' paper-type='6' paper-color='0' priority='5' assignment='0' />\\n"
    "        </tray-config>\\n        <finisher-config absent='no'>\\n        </finisher-config>\\n"
    "    </machine-config>\\n</machine-message>\\n";
// Ready, then the configuration once it is asked for.
inline const std::string kPeerConfigure =
    "send " + kPeerReady + "\nwait-request machine-config-request\nsend " + kPeerConfig + "\n";

struct PeerSession {
  SimProcess process;
  std::string record;
  int port = 0;
  std::string why_;

  // False when the peer did not start (Why() says what became of it).
  bool Start(const std::string& dir, const std::string& name, const std::string& script) {
    const std::string path = dir + "/" + name + ".script";
    record = dir + "/" + name + ".record";
    std::ofstream(path) << script;
    std::string first;
    if (!process.Start(BRIDGE_PEER, {"--port", "0", "--script", path, "--record", record}, &first)) return false;
    if (first.rfind("listening ", 0) != 0 || first.size() <= 10) {
      why_ = "bridge-peer's first line was not \"listening PORT\": " + first;
      return false;
    }
    port = std::atoi(first.c_str() + 10);
    return true;
  }
  std::string Why() const { return why_.empty() ? process.Why() : why_; }
  // The recorded requests holding the text, line feeds as "\n".
  std::vector<std::string> Requests(const std::string& holding) const {
    std::vector<std::string> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      std::string text;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
          text += '\n';
          ++i;
        } else {
          text += line[i];
        }
      }
      if (text.find(holding) != std::string::npos) out.push_back(text);
    }
    return out;
  }
};

}  // namespace uitest
