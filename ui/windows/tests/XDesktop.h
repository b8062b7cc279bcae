// An X server (Xvfb) of the test's own, with a runtime folder and a session bus of its own, named in
// the environment for Qt on the xcb platform: a bus Qt would start itself outlives the test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Desktop.h"
#include "SessionBus.h"

extern char** environ;

namespace uitest {

struct XDesktop {
  // Without dbus-daemon there is no bus: Start succeeds and bus.Address() is "".
  bool Start(const std::string& tag, std::string* why) {
    namespace fs = std::filesystem;
    const fs::path runtime = fs::path(COPIER_BUILD_DIR) / "tests" / (tag + "-rt-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (!xvfb.Start(why)) return false;
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (!bus.Start(env, why)) return false;
    unsetenv("AT_SPI_BUS_ADDRESS");
    if (bus.Address().empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    }
    return true;
  }

  e2e::Xvfb xvfb;
  e2e::SessionBus bus;  // ends before the X server
};

}  // namespace uitest
