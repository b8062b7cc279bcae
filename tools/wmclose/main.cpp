// wm-close: asks a program's windows to close, as a window manager does for a click on the
// title bar's close button (a WM_DELETE_WINDOW client message). For desktops without a window
// manager, such as an X server started for tests.
//
//   wm-close [--display :N] --pid PID   every viewable top-level window of the process
//   wm-close [--display :N] WINDOW      that window (an id as xdotool prints it)
//
// Exit code: 0 once the message went to at least one window that takes it; 1 when no such
// window was found; 2 on a usage error or when the display cannot be opened.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "wm-close: %s\nusage: wm-close [--display :N] (--pid PID | WINDOW)\n", why);
  return 2;
}

bool ParseNumber(const char* text, unsigned long* value) {
  errno = 0;
  char* end = nullptr;
  *value = std::strtoul(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && *value != 0;
}

// The window's _NET_WM_PID, or 0 when it has none.
unsigned long PidOf(Display* d, Window w, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool TakesDelete(Display* d, Window w, Atom deleteAtom) {
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(d, w, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i) takes = takes || protocols[i] == deleteAtom;
    XFree(protocols);
  }
  return takes;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

void SendDelete(Display* d, Window w, Atom protocolsAtom, Atom deleteAtom) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = protocolsAtom;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(deleteAtom);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

// A window that no longer exists is not an error worth ending for.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const char* display = nullptr;
  unsigned long pid = 0, window = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) {
      display = argv[++i];
    } else if (a == "--pid" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], &pid)) return Usage("the pid is not a number");
    } else if (!a.empty() && a[0] != '-' && window == 0) {
      if (!ParseNumber(argv[i], &window)) return Usage("the window is not a number");
    } else {
      return Usage(("unknown argument: " + a).c_str());
    }
  }
  if ((pid == 0) == (window == 0)) return Usage("name either a pid or a window");

  Display* d = XOpenDisplay(display);
  if (d == nullptr) {
    std::fprintf(stderr, "wm-close: cannot open display %s\n", display != nullptr ? display : XDisplayName(nullptr));
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  const Atom protocolsAtom = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom deleteAtom = XInternAtom(d, "WM_DELETE_WINDOW", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);

  std::vector<Window> targets;
  if (window != 0) {
    targets.push_back(window);
  } else {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count; ++i) {
        if (PidOf(d, children[i], pidAtom) == pid && Viewable(d, children[i])) targets.push_back(children[i]);
      }
      if (children != nullptr) XFree(children);
    }
  }
  int sent = 0;
  for (Window w : targets) {
    if (!TakesDelete(d, w, deleteAtom)) continue;
    SendDelete(d, w, protocolsAtom, deleteAtom);
    ++sent;
  }
  XSync(d, False);
  XCloseDisplay(d);
  if (sent == 0) {
    std::fprintf(stderr, "wm-close: no window that takes WM_DELETE_WINDOW\n");
    return 1;
  }
  return 0;
}
