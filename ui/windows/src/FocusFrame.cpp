#include "ui/FocusFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include "ui/Controls.h"

namespace ui {

namespace {
// The control a focused widget stands for: an editable list for its edit part.
QWidget* ControlOf(QWidget* w) {
  if (w && qobject_cast<QComboBox*>(w->parentWidget())) return w->parentWidget();
  return w;
}
}  // namespace

bool DrawnFocused(const QWidget* control) {
  if (!control || ControlOf(FocusedControlWidget()) != control) return false;
  const QWidget* modal = QApplication::activeModalWidget();
  return !modal || modal == control->window();
}

void ReturnKeys(QWidget& dialog) {
  QWidget* owner = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
  if (owner && owner->isVisible() && QApplication::activeWindow() != owner) owner->activateWindow();
}

CFocusFrame::CFocusFrame(QWidget* window) : QObject(window), window_(window) {
  window_->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this] { Refresh(); });
}

QWidget* CFocusFrame::Framed() const {
  QWidget* f = ControlOf(FocusedControlWidget());
  if (!f || f == window_ || !window_->isAncestorOf(f) || !f->isVisible() || !DrawnFocused(f)) return nullptr;
  return f;
}

QRect CFocusFrame::FrameRect() const {
  const QWidget* f = Framed();
  if (!f) return {};
  const QRect r(f->mapTo(window_, QPoint(0, 0)), f->size());
  return r.adjusted(-kWidth, -kWidth, kWidth, kWidth).intersected(window_->rect());
}

void CFocusFrame::Refresh() {
  QWidget* now = Framed();
  const QRect rect = FrameRect();
  if (rect != drawn_) {
    if (!drawn_.isEmpty()) window_->update(drawn_);
    if (!rect.isEmpty()) window_->update(rect);
  }
  if (now != control_) {
    // Each control draws its own focus by the same rule: the one that lost it and the one that
    // got it draw again.
    if (control_) {
      control_->removeEventFilter(this);
      control_->update();
    }
    if (now) {
      now->installEventFilter(this);
      now->update();
    }
    control_ = now;
  }
}

bool CFocusFrame::eventFilter(QObject* watched, QEvent* e) {
  if (watched == window_) {
    switch (e->type()) {
      case QEvent::Paint: {
        // Called inside the window's paint, after its background: the frame lies behind the
        // controls, in the space between them.
        drawn_ = FrameRect();
        if (!drawn_.isEmpty()) {
          QPainter p(window_);
          p.setClipRegion(QRegion(drawn_).subtracted(QRegion(drawn_.adjusted(kWidth, kWidth, -kWidth, -kWidth))));
          p.fillRect(drawn_, window_->palette().color(QPalette::Active, QPalette::WindowText));
        }
        break;
      }
      case QEvent::WindowBlocked:
      case QEvent::WindowUnblocked:
      case QEvent::ActivationChange:
        Refresh();
        break;
      default:
        break;
    }
  } else if (watched == control_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize ||
                                     e->type() == QEvent::Hide || e->type() == QEvent::Show)) {
    Refresh();
  }
  return false;
}

}  // namespace ui
