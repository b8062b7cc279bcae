// The window system's request that a top-level window close (a window manager's close button):
// told apart among a window's native events, since Qt drops the request while a modal window
// blocks that window.
#pragma once

#include <QByteArray>
#include <QWidget>

namespace sysmenu {

// True when the native event (QWidget::nativeEvent's type and message) asks `window` to close.
bool IsCloseRequest(const QWidget& window, const QByteArray& eventType, void* message);

}  // namespace sysmenu
