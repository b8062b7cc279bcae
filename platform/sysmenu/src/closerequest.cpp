/*
 * Picks out, among a window's native events, the X11 client message by which a window manager asks
 * it to close. The cheap tests on event type, kind and target window come first, so most events
 * never reach the atom comparison.
 */
#include "platform/closerequest.h"

#include <xcb/xcb.h>

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace sysmenu {

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  // The 1 passed above asks only for an existing atom, so an unknown name yields none.
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

}  // namespace

bool IsCloseRequest(const QWidget& window, const QByteArray& eventType, void* message) {
  if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client: 0xA1 & 0x7f is 0x21, a client message.
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  // internalWinId, unlike winId, doesn't create a native window just to compare.
  if (client->format != 32 || client->window != static_cast<xcb_window_t>(window.internalWinId())) return false;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return false;
  // Interned on the first client message; the names never change their atoms.
  static const xcb_atom_t protocols = Atom(x11->connection(), "WM_PROTOCOLS");
  static const xcb_atom_t remove = Atom(x11->connection(), "WM_DELETE_WINDOW");
  return protocols != XCB_ATOM_NONE && client->type == protocols && client->data.data32[0] == remove;
}

}  // namespace sysmenu
