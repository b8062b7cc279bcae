// The focused control as the eye finds it: one rule for what is drawn as focused, and a frame
// that a window draws around its focused control, whatever the style draws of focus.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

class QWidget;

namespace ui {

// True when the control is drawn as the one the keys go to: it has the keyboard focus (a list
// whose drop-down is open counts, and so does an editable list whose edit part has it), and no
// modal window other than its own is open over it.
bool DrawnFocused(const QWidget* control);

// A dialog that has ended hands the keys back to the window it opened over, as a window manager
// does (without one, the keys would go nowhere).
void ReturnKeys(QWidget& dialog);

// Draws a frame in the window's text colour just outside its focused control, in the window's
// own painting (behind the controls, in the space between them), and repaints the controls when
// the focus moves or a modal window opens over the window or closes.
class CFocusFrame : public QObject {
 public:
  static constexpr int kWidth = 3;

  // Installs itself on the window (its parent).
  explicit CFocusFrame(QWidget* window);

  // The control framed now, or null.
  QWidget* Framed() const;
  // The frame's outer rectangle in the window's coordinates; empty when nothing is framed.
  QRect FrameRect() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Refresh();

  QWidget* window_;
  QRect drawn_;  // the rectangle the frame was last drawn in
  QPointer<QWidget> control_;  // the control repainted for it last
};

}  // namespace ui
