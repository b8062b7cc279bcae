// A machine-services stand-in for the process tests: a driver box with the port helper found by
// activation, its serial link to a copier's end on a pseudo-terminal in the same process.
// Prints "log <text>" for each record that names Zindle, then "up" when the link is up, and runs
// until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "link/DriverBox.h"
#include "serial_peer.h"

using namespace devlink;
using namespace serialtest;

int main() {
  std::mutex out;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  common::SetLogHook([&](const common::LogRecordView& r) {
    if (r.info.find("Zindle") != std::string::npos) print("log " + r.info);
  });
  PtyPeer peer;
  if (!peer.Ok()) return 2;
  FakeSession session;
  {
    CDriverBox box(&session);
    if (!box.StartDriver(ConnectionInfo(), false)) {
      print("start failed");
    } else if (Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) > 0; }, 60000)) {
      print("up");
    } else {
      print("no link");
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  common::SetLogHook(nullptr);
  return 0;
}
