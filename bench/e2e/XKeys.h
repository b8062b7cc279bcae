// Key presses sent from this process through the X server's test extension, as a keyboard's would
// come: no process start, no key delay. Xlib stays inside XKeys.cpp (its macros clash with Qt's
// names).
#pragma once

#include <string>

struct _XDisplay;  // Xlib's Display

namespace e2ebench {

class XKeys {
 public:
  explicit XKeys(const std::string& display);
  ~XKeys();
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;
  // False when the display cannot be opened or has no test extension.
  bool Ok() const { return x_ != nullptr; }
  // Presses and releases Tab; the steady clock's time (ns) at which the press was sent.
  long long PressTab();
  // Gives the window the input focus when it is mapped (there is no window manager); false while
  // it is not.
  bool Focus(unsigned long window);

 private:
  _XDisplay* x_ = nullptr;
};

}  // namespace e2ebench
