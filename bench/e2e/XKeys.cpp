/*
 * Fakes Tab presses and sets the input focus over one X connection, left null when the test
 * extension is missing, so Ok() must hold before either call.
 */
#include "XKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>

namespace e2ebench {

XKeys::XKeys(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
  int event, error, major, minor;
  if (x_ != nullptr && !XTestQueryExtension(x_, &event, &error, &major, &minor)) {
    XCloseDisplay(x_);
    x_ = nullptr;
  }
}

XKeys::~XKeys() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

long long XKeys::PressTab() {
  const KeyCode code = XKeysymToKeycode(x_, XK_Tab);
  XTestFakeKeyEvent(x_, code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, False, CurrentTime);
  // Taken before the flush pushes out the buffered events, so latencies measured from it include
  // that write.
  const long long sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  XFlush(x_);
  return sent;
}

bool XKeys::Focus(unsigned long window) {
  XWindowAttributes at{};
  // Focusing an unviewable window raises BadMatch, on which Xlib's default handler ends the
  // process.
  if (XGetWindowAttributes(x_, window, &at) == 0 || at.map_state != IsViewable) return false;
  XSetInputFocus(x_, window, RevertToParent, CurrentTime);
  XSync(x_, False);
  return true;
}

}  // namespace e2ebench
