// The control classes of the accessible dialogs: lists and edits that give back their focus-time
// value on Esc, lists with their own default item, the tab bar that speaks its page, and the text
// helpers for showing spoken texts. Every control carries its numeric id as the "ctrlId" property.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QTabBar>

#include <functional>
#include <string>

#include "ui/Views.h"

namespace ui {

constexpr int kComboEditId = 1001;  // the edit part of an editable list

void SetControlId(QWidget* widget, int id);
int ControlId(const QWidget* widget);  // 0 when the widget has none
// The text a control shows: a list's current text, an edit's shown text (masked for a password
// edit), a button's or label's caption, a tab bar's current page.
std::string WindowText(const QWidget* widget);
// True for a box the user types into (an edit, an editable list) that holds nothing.
bool IsEmptyBox(const QWidget* widget);

// An edit's text and selection as they were when the focus arrived: what Esc gives back.
struct CEditArrival {
  QString text;
  int start = 0, length = 0;  // length 0: no selection, the caret at start
  void Take(const QLineEdit& edit);
  // The arrival's selection (or caret) on the edit, whose text is the arrival's.
  void Select(QLineEdit& edit) const;
};

class CTolviComboBox : public QComboBox, public IComboBox {
 public:
  explicit CTolviComboBox(int id, QWidget* parent = nullptr);
  virtual void SelectDefault();
  // As wide as its widest item now, and never narrower.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The list as the model's fillers see it (item data as int; -1 when nothing is selected).
  void ResetContent() override { clear(); }
  int AddString(const std::string& text) override;
  void SetItemData(int index, int data) override { setItemData(index, data); }
  int GetItemData(int index) const override { return itemData(index).toInt(); }
  int GetCount() const override { return count(); }
  void SetCurSel(int index) override { setCurrentIndex(index); }
  int GetCurSel() const override { return currentIndex(); }
  std::string GetLBText(int index) const override { return itemText(index).toStdString(); }
  // Esc: gives back the focus-time value; true when it changed something.
  bool HandleEsc();
  // The focus arrives again (the dialog moved it here, or selected the edit part's text): the
  // value and selection now are what Esc gives back.
  void TakeArrival();

  // The drop-down is the list: each move in it chooses the item as Up and Down do on the closed
  // list (said the same way); its opening and its closing are said with the list's name and value.
  void showPopup() override;
  // What a key pressed in the open drop-down is.
  enum class DropDownKey {
    kMove,   // the drop-down moves (a list key or a typed letter)
    kClose,  // closes it (Enter, Space, Alt+Up, Alt+Down), keeping the item chosen
    kCancel, // Esc: closes it and gives back the item it opened with
    kTable,  // a key of the key table that only speaks (the list's name, value, help) or a modifier
    kOther,  // anything else: the drop-down closes, keeping the item, and the key acts on the list
  };
  static DropDownKey KindOfDropDownKey(int key, Qt::KeyboardModifiers mods, const QString& text);
  // Closes the open drop-down; cancel gives back the item it opened with.
  void CloseDropDown(bool cancel);
  // The list whose drop-down is open, null when none is.
  static CTolviComboBox* OpenDropDown();

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // Drawn as focused only as DrawnFocused says.
  void initStyleOption(QStyleOptionComboBox* option) const override;
  // A list without an edit part has no menu: its dialog says so.
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  class DropDownWatch;
  void DropDownMoved(const QModelIndex& current);
  void DropDownHidden();
  void CloseDropDownForNewItems();
  void SayDropDown(int textId);

  int selAtFocus_ = -1;
  CEditArrival atFocus_;  // the text, and the edit part's selection
  QString shown_;  // the item last reported to a screen reader
  bool dropped_ = false;   // the drop-down is open and said so
  int selAtOpen_ = -1;     // the item the drop-down opened with
  QString textAtOpen_;     // ... and the text (an editable list's may be typed)
  bool watched_ = false;   // the drop-down's window tells this list when it hides
};

// Texts of the pop-ups: a list's drop-down, a menu, and the keys that open none.
enum : int {
  kDropDownOpenText = 2520, kDropDownClosedText = 2521, kMenuOpenText = 2522, kMenuClosedText = 2523,
  kNoMenuText = 2524, kPageKeysText = 2525, kPagesLockedText = 2526, kNoPagesText = 2527,
};

// The widget with the keyboard's focus as the dialogs take it: an open list's drop-down counts as
// the list. Null when nothing has the focus.
QWidget* FocusedControlWidget();

class CZoomComboBox : public CTolviComboBox {
 public:
  using CTolviComboBox::CTolviComboBox;
  void SelectDefault() override;
};

class CManualPlatenInputSizeComboBox : public CTolviComboBox {
 public:
  using CTolviComboBox::CTolviComboBox;
  void SelectDefault() override;
};

class CTrayComboBox : public CTolviComboBox {
 public:
  using CTolviComboBox::CTolviComboBox;
  void SetTrayFlags(int flags) override { trayFlags_ = flags; }
  int TrayFlags() const { return trayFlags_; }
  // Refills from the application's tray table with Auto first, not keeping the selection.
  virtual void FillTrays(int flags);
  // Selects the preferred tray when it is listed.
  virtual void SelectPreferredTray();

 private:
  int trayFlags_ = 0;
};

class CTolviEditBox : public QLineEdit {
 public:
  explicit CTolviEditBox(int id, QWidget* parent = nullptr);
  bool HandleEsc();
  // The focus arrives again (the dialog moved it here, or selected the text): the text and
  // selection now are what Esc gives back.
  void TakeArrival() { atFocus_.Take(*this); }
  // Takes the keys back after a value refused as they left: no new arrival.
  void TakeKeysBack();

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // Drawn as focused only as DrawnFocused says.
  void initStyleOption(QStyleOptionFrame* option) const override;

 private:
  CEditArrival atFocus_;
};

// While another window has the keys, the edit keeps its selection but does not draw it, and
// shows it again when the keys come back (every edit of the dialogs, an editable list's too).
void KeepSelectionUndrawn(QLineEdit* edit);

class CTolviTabCtrl : public QTabBar {
 public:
  explicit CTolviTabCtrl(int id, QWidget* parent = nullptr);
  void SpeakTabName();
  void SpeakTabValueInfo();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
};

// The application font that the language's font rule puts on named controls; Qt's default
// font until the program sets it.
QFont ApplicationFont();
void SetApplicationFont(const QFont& font);

// The text with its speech markup removed; unchanged when it is not well-formed markup.
void CStripXML(std::string& text);
void RemoveParentheses(std::string& text);

// "<Alt-><letter>" speech markup in front of the name.
std::string AltShortcutMarkup(const std::string& shortcut, const std::string& name);

// A number of inches as the size edits take it.
inline constexpr const char* kInchesPattern = "[0-9]{0,2}(\\.[0-9]{0,2})?";
// The edit takes only a text that the pattern matches whole (with no pattern, its own validator
// decides); a key or paste that would make another is refused, the text unchanged, and
// onRefused runs.
void LimitInput(QLineEdit* edit, const char* pattern, std::function<void()> onRefused);

// Contrast of two colours (1 to 21) by their relative luminance.
double ContrastRatio(const QColor& a, const QColor& b);
// The palette with every text colour at least 4.5:1 against its background: a colour that
// falls short is moved toward the active text colour of its role, then
// toward black or white; colours that reach it (a high-contrast desktop's) are kept.
QPalette ReadablePalette(QPalette palette);

class CTexts;
// What a screen reader reads of the window's controls: each control with a text section is
// named by its label (the section's Name) and described by its help (F4's); its value stays its
// own. Controls without a section keep Qt's names.
void SetAccessibleTexts(CTexts& texts, QWidget* window);
// Lists and tab lists get their accessible names from SetAccessibleTexts; call before they are made.
void InstallAccessibleLists();

}  // namespace ui

#include "ui/Views.h"

namespace ui {

// A Qt dialog's controls (found by their ids) as the language-string helpers reach them.
class CDialogControls : public IDialogControls {
 public:
  explicit CDialogControls(QWidget* dialog) : dialog_(dialog) {}
  bool HasControl(int controlId) const override { return Find(controlId) != nullptr; }
  void SetControlText(int controlId, const std::string& text) override;
  void SetControlFont(int controlId) override;
  void SetWindowText(const std::string& text) override;

 private:
  QWidget* Find(int controlId) const;
  QWidget* dialog_;
};

}  // namespace ui
