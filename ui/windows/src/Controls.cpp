#include "ui/Controls.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionTab>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/Logger.h"
#include "platform/xml.h"
#include "ui/FocusFrame.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"
#include "ui/Trays.h"

namespace ui {

void SetControlId(QWidget* widget, int id) { widget->setProperty("ctrlId", id); }

int ControlId(const QWidget* widget) {
  if (!widget) return 0;
  QVariant v = widget->property("ctrlId");
  return v.isValid() ? v.toInt() : 0;
}

namespace {
double Luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const QColor rgb = c.toRgb();
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}
QColor Mix(const QColor& from, const QColor& to, double t) {
  const QColor a = from.toRgb(), b = to.toRgb();
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}
// The colour on the way from 'from' to 'to' nearest 'from' that reaches the contrast.
std::optional<QColor> Reaching(const QColor& from, const QColor& to, const QColor& bg, double ratio) {
  if (ContrastRatio(to, bg) < ratio) return std::nullopt;
  double lo = 0, hi = 1;
  for (int i = 0; i < 20; ++i) {
    const double mid = (lo + hi) / 2;
    (ContrastRatio(Mix(from, to, mid), bg) >= ratio ? hi : lo) = mid;
  }
  return Mix(from, to, hi);
}
}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette ReadablePalette(QPalette palette) {
  constexpr double kReadable = 4.5;
  const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
      {QPalette::WindowText, QPalette::Window}, {QPalette::Text, QPalette::Base},
      {QPalette::ButtonText, QPalette::Button}, {QPalette::HighlightedText, QPalette::Highlight},
      {QPalette::PlaceholderText, QPalette::Base}};
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (auto [fg, bg] : pairs) {
      const QColor text = palette.color(group, fg), back = palette.color(group, bg);
      if (ContrastRatio(text, back) >= kReadable) continue;
      const QColor extreme = Luminance(back) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
      std::optional<QColor> c = Reaching(text, palette.color(QPalette::Active, fg), back, kReadable);
      if (!c) c = Reaching(text, extreme, back, kReadable);
      palette.setColor(group, fg, c.value_or(extreme));
    }
  }
  return palette;
}

namespace {
// A list as a screen reader reads it: its name and description its own (Qt names a list by the
// item shown on this platform), its value and its text the item shown (a reader says the text of
// a combo box; Qt gives a combo box no text of its own), its children Qt's.
class CAccessibleList : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit CAccessibleList(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {
    addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // An editable list's text is its edit part's.
    if (t == QAccessible::TextInterface && !Combo()->isEditable()) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value || (t == QAccessible::Name && Combo()->accessibleName().isEmpty())) return Shown();
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return Combo()->isEditable() ? 2 : 1; }
  QAccessibleInterface* child(int index) const override {
    if (index == 0) return QAccessible::queryAccessibleInterface(Combo()->view());
    if (index == 1 && Combo()->isEditable()) return QAccessible::queryAccessibleInterface(Combo()->lineEdit());
    return nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child->object() == Combo()->view()) return 0;
    if (Combo()->isEditable() && child->object() == Combo()->lineEdit()) return 1;
    return -1;
  }
  QAccessibleInterface* focusChild() const override { return Combo()->isEditable() ? child(1) : nullptr; }
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& action) override {
    if (action == showMenuAction() || action == pressAction())
      Combo()->showPopup();
    else
      QAccessibleWidget::doAction(action);
  }

  // The item shown, read-only, the caret at its start. It is selected whole: a reader says an
  // inserted text of an object that is no edit only when it is also the selection.
  QString text(int start, int end) const override { return Shown().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(Shown().size()); }
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  void selection(int index, int* start, int* end) const override {
    *start = 0;
    *end = index == 0 ? characterCount() : 0;
  }
  int selectionCount() const override { return Shown().isEmpty() ? 0 : 1; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  // Where the style draws each character of the item (a reader's review and magnifier follow it).
  QRect characterRect(int offset) const override {
    const QString shown = Shown();
    if (offset < 0 || offset >= shown.size()) return {};
    const QFontMetrics metrics = Combo()->fontMetrics();
    const QRect line = ShownLine(shown);
    const int x = metrics.horizontalAdvance(shown.left(offset));
    const int width = metrics.horizontalAdvance(shown.left(offset + 1)) - x;
    return {Combo()->mapToGlobal(QPoint(line.left() + x, line.top())), QSize(std::max(width, 1), line.height())};
  }
  int offsetAtPoint(const QPoint& point) const override {
    for (int i = 0; i < characterCount(); ++i)
      if (characterRect(i).contains(point)) return i;
    return -1;
  }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QComboBox* Combo() const { return static_cast<QComboBox*>(widget()); }
  QString Shown() const {
    const QComboBox* c = Combo();
    return c->isEditable() && c->lineEdit() ? c->lineEdit()->text() : c->currentText();
  }
  // The rectangle (widget coordinates) the item is drawn in: the style's text field less a pixel
  // each side, the text at its left and centred in its height.
  QRect ShownLine(const QString& shown) const {
    const QComboBox* c = Combo();
    QStyleOptionComboBox option;
    option.initFrom(c);
    option.frame = c->hasFrame();
    option.currentText = shown;
    const QRect field =
        c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c).adjusted(1, 0, -1, 0);
    return c->style()->itemTextRect(c->fontMetrics(), field,
                                    QStyle::visualAlignment(c->layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter),
                                    c->isEnabled(), shown);
  }
};

// One page tab of a tab list: named by its text, described by its tip.
class CAccessibleTab : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  CAccessibleTab(QTabBar* bar, int index) : bar_(bar), index_(index) {}
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  bool isValid() const override { return bar_ && index_ < bar_->count(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return bar_ ? bar_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar_); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) {
      const QString name = bar_->accessibleTabName(index_);
      return name.isEmpty() ? QString(bar_->tabText(index_)).remove('&') : name;
    }
    return t == QAccessible::Description ? bar_->tabToolTip(index_) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) return s;
    const bool current = bar_->currentIndex() == index_;
    s.selectable = s.focusable = true;
    s.selected = current;
    s.focused = current && bar_->hasFocus();
    s.disabled = !bar_->isEnabled() || !bar_->isTabEnabled(index_);
    s.invisible = !bar_->isVisible() || !bar_->isTabVisible(index_);
    return s;
  }
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = bar_->tabRect(index_);
    return QRect(bar_->mapToGlobal(r.topLeft()), r.size());
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& action) override {
    if (action == pressAction() && isValid()) bar_->setCurrentIndex(index_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<QTabBar> bar_;
  int index_;
};

// A page tab list as a screen reader reads it: named by its label and described by its help
// (Qt names a tab bar by its current page and gives it no description), its children the tabs.
class CAccessibleTabList : public QAccessibleWidget {
 public:
  explicit CAccessibleTabList(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
  ~CAccessibleTabList() override {
    for (QAccessible::Id id : tabs_) QAccessible::deleteAccessibleInterface(id);
  }
  int childCount() const override { return Bar()->count(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= Bar()->count()) return nullptr;
    while (static_cast<int>(tabs_.size()) <= index)
      tabs_.push_back(QAccessible::registerAccessibleInterface(new CAccessibleTab(Bar(), static_cast<int>(tabs_.size()))));
    return QAccessible::accessibleInterface(tabs_[index]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (size_t i = 0; i < tabs_.size(); ++i)
      if (QAccessible::accessibleInterface(tabs_[i]) == child) return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface* focusChild() const override { return Bar()->hasFocus() ? child(Bar()->currentIndex()) : nullptr; }

 private:
  QTabBar* Bar() const { return static_cast<QTabBar*>(widget()); }
  mutable std::vector<QAccessible::Id> tabs_;
};

QAccessibleInterface* AccessibleListFactory(const QString&, QObject* object) {
  if (auto* combo = qobject_cast<QComboBox*>(object); combo && ControlId(combo) > 0) return new CAccessibleList(combo);
  if (auto* bar = qobject_cast<QTabBar*>(object); bar && ControlId(bar) > 0) return new CAccessibleTabList(bar);
  return nullptr;
}
}  // namespace

void InstallAccessibleLists() {
  static const bool installed = [] {
    QAccessible::installFactory(AccessibleListFactory);
    return true;
  }();
  (void)installed;
}

void SetAccessibleTexts(CTexts& texts, QWidget* window) {
  InstallAccessibleLists();
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    // The edit part of a list reads as the list.
    const int id = ControlId(w) == kComboEditId ? ControlId(w->parentWidget()) : ControlId(w);
    if (id <= 0) continue;
    char section[16];
    std::snprintf(section, sizeof section, "Str%05d", id);
    std::string name, help;
    if (!texts.ReadIniString(section, "Name", {}, name, 256, false)) continue;
    std::erase(name, '&');
    texts.ReadIniString(section, "Verbose", {}, help, 4096, false);
    CStripXML(help);
    w->setAccessibleName(QString::fromStdString(name));
    w->setAccessibleDescription(QString::fromStdString(help));
    // The tab list and each of its page tabs (read by its own text) carry the help.
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) tabs->setTabToolTip(i, QString::fromStdString(help));
  }
}

std::string WindowText(const QWidget* w) {
  QString t;
  if (auto* c = qobject_cast<const QComboBox*>(w)) {
    t = c->currentText();
  } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    t = e->displayText();  // a password edit shows its mask, never the number
  } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    t = b->text();
  } else if (auto* l = qobject_cast<const QLabel*>(w)) {
    t = l->text();
  } else if (auto* g = qobject_cast<const QGroupBox*>(w)) {
    t = g->title();
  } else if (auto* tb = qobject_cast<const QTabBar*>(w)) {
    t = tb->tabText(tb->currentIndex());
  } else if (w) {
    t = w->windowTitle();
  }
  return t.toStdString();
}

bool IsEmptyBox(const QWidget* w) {
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable() && c->currentText().isEmpty();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text().isEmpty();
  return false;
}

namespace {

// The current dialog's value speech and refresh after an Esc gave a value back.
void SpeakRestored() {
  CTolviApp* app = CTolviApp::Instance();
  if (!app || !app->m_pCurrentDialog) return;
  app->m_pCurrentDialog->SayControlValue(-1, true);
  app->m_pCurrentDialog->UpdateControls();
}

}  // namespace

CTolviComboBox::CTolviComboBox(int id, QWidget* parent) : QComboBox(parent) {
  SetControlId(this, id);
  // Other items may ask for another width.
  for (auto changed : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(model(), changed, this, [this] { updateGeometry(); });
  connect(model(), &QAbstractItemModel::dataChanged, this, [this] { updateGeometry(); });
  connect(model(), &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
  // A screen reader hears a new item as the list's text changing (an editable list's edit part
  // reports its own): the new item inserted first, as the selection it is, then the old one
  // removed after it, so that the reader takes that for no removal of its selection.
  connect(this, &QComboBox::currentTextChanged, this, [this](const QString& shown) {
    if (!isEditable() && shown != shown_ && QAccessible::isActive()) {
      if (!shown.isEmpty()) {
        QAccessibleTextInsertEvent inserted(this, 0, shown);
        QAccessible::updateAccessibility(&inserted);
      }
      if (!shown_.isEmpty()) {
        QAccessibleTextRemoveEvent removed(this, static_cast<int>(shown.size()), shown_);
        QAccessible::updateAccessibility(&removed);
      }
    }
    shown_ = shown;
  });
}

int CTolviComboBox::AddString(const std::string& text) {
  addItem(QString::fromStdString(text));
  return count() - 1;
}

void CTrayComboBox::FillTrays(int flags) {
  CTolviApp* app = CTolviApp::Instance();
  if (!app) return;
  FillTrayCombo(app->Data(), *this, app->Data().GetTrayTable(), false, flags | kFillAutoTray);
}

void CTrayComboBox::SelectPreferredTray() {
  CTolviApp* app = CTolviApp::Instance();
  if (!app) return;
  int tray = GetPreferredTray(app->Data().GetTrayTable());
  for (int i = 0; i < count(); ++i)
    if (tray != -1 && GetItemData(i) == tray) {
      setCurrentIndex(i);
      return;
    }
}

void CTolviComboBox::SelectDefault() { setCurrentIndex(count() > 0 ? 0 : -1); }

void CZoomComboBox::SelectDefault() { setCurrentIndex(count() > 1 ? 0 : -1); }

void CManualPlatenInputSizeComboBox::SelectDefault() { setCurrentIndex(count() > 1 ? 1 : -1); }

void CTolviComboBox::focusInEvent(QFocusEvent* e) {
  QComboBox::focusInEvent(e);
  // The edit part gaining the focus from its own list is no new visit.
  if (e->reason() == Qt::PopupFocusReason) return;
  TakeArrival();
}

void CTolviComboBox::TakeArrival() {
  selAtFocus_ = currentIndex();
  if (lineEdit()) {
    atFocus_.Take(*lineEdit());
  } else {
    atFocus_ = {currentText()};
  }
  // A typed value (an editable list whose text matches no item) is remembered as text.
  if (isEditable() && selAtFocus_ >= 0 && itemText(selAtFocus_) != atFocus_.text) selAtFocus_ = -1;
}

void CTolviComboBox::initStyleOption(QStyleOptionComboBox* option) const {
  QComboBox::initStyleOption(option);
  option->state.setFlag(QStyle::State_HasFocus, DrawnFocused(this));
}

QSize CTolviComboBox::sizeHint() const {
  // Qt measures the items once, at the first show (measuring them at each change would make the
  // drop-down at once, and a screen reader would hear its parts change state with the list's).
  int widest = 0;
  const QFontMetrics metrics = fontMetrics();
  for (int i = 0; i < count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QSize items = style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(widest, metrics.height()), this);
  return QComboBox::sizeHint().expandedTo(QSize(items.width(), 0));
}

QSize CTolviComboBox::minimumSizeHint() const { return QComboBox::minimumSizeHint().expandedTo(sizeHint()); }

bool CTolviComboBox::HandleEsc() {
  if (selAtFocus_ == -1) {
    if (currentText() == atFocus_.text) return false;
    if (isEditable()) {
      setCurrentIndex(-1);
      setEditText(atFocus_.text);
    } else {
      setCurrentIndex(findText(atFocus_.text));
    }
  } else {
    // An editable list keeps its index while a value is typed over it.
    if (currentIndex() == selAtFocus_ && currentText() == itemText(selAtFocus_)) return false;
    setCurrentIndex(selAtFocus_);
    if (isEditable()) setEditText(itemText(selAtFocus_));
  }
  if (lineEdit()) atFocus_.Select(*lineEdit());
  SpeakRestored();
  return true;
}

void CTolviComboBox::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && HandleEsc()) return;
  QComboBox::keyPressEvent(e);
}

void CTolviComboBox::contextMenuEvent(QContextMenuEvent* e) {
  if (!isEditable()) {
    e->ignore();
    return;
  }
  QComboBox::contextMenuEvent(e);
}

// Tells its list when the list's drop-down window hides, however it was closed.
class CTolviComboBox::DropDownWatch : public QObject {
 public:
  DropDownWatch(CTolviComboBox* list, QWidget* dropDown) : QObject(list), list_(list) { dropDown->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide) list_->DropDownHidden();
    return false;
  }

 private:
  CTolviComboBox* list_;
};

void CTolviComboBox::showPopup() {
  selAtOpen_ = currentIndex();
  textAtOpen_ = currentText();
  QComboBox::showPopup();
  QWidget* dropDown = view()->window();
  if (dropDown == window() || !dropDown->isVisible()) return;
  if (!watched_) {
    new DropDownWatch(this, dropDown);
    watched_ = true;
  }
  connect(view()->selectionModel(), &QItemSelectionModel::currentChanged, this, &CTolviComboBox::DropDownMoved,
          Qt::UniqueConnection);
  // Items that come or go under the user (a tray report refilling the list) close it first.
  for (auto signal : {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsAboutToBeRemoved})
    connect(model(), signal, this, &CTolviComboBox::CloseDropDownForNewItems, Qt::UniqueConnection);
  connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, &CTolviComboBox::CloseDropDownForNewItems,
          Qt::UniqueConnection);
  dropped_ = true;
  if (CTolviApp* app = CTolviApp::Instance(); app && app->Data().m_pSpeech) app->Speech().StopSpeech(0);
  SayDropDown(kDropDownOpenText);
}

void CTolviComboBox::DropDownMoved(const QModelIndex& current) {
  if (!dropped_ || !current.isValid() || current.row() == currentIndex()) return;
  const int row = current.row();
  setCurrentIndex(row);
  emit activated(row);
  emit textActivated(itemText(row));
}

void CTolviComboBox::CloseDropDownForNewItems() {
  if (dropped_) hidePopup();
}

void CTolviComboBox::CloseDropDown(bool cancel) {
  if (!dropped_) return;
  const bool giveBack = cancel && (selAtOpen_ != currentIndex() || textAtOpen_ != currentText());
  // Given back as Esc gives back a closed list's value: the dialog is brought up to date after.
  if (giveBack) {
    setCurrentIndex(selAtOpen_);
    if (isEditable()) setEditText(textAtOpen_);
  }
  hidePopup();
  if (giveBack)
    if (CTolviApp* app = CTolviApp::Instance(); app && app->m_pCurrentDialog) app->m_pCurrentDialog->UpdateControls();
}

void CTolviComboBox::DropDownHidden() {
  if (!dropped_) return;
  dropped_ = false;
  SayDropDown(kDropDownClosedText);
}

void CTolviComboBox::SayDropDown(int textId) {
  CTolviApp* app = CTolviApp::Instance();
  auto* dialog = dynamic_cast<CTolviDialog*>(window());
  if (!app || !dialog || !app->Data().m_pSpeech) return;
  std::string name;
  app->Texts().GetControlName(ControlId(this), name);
  std::erase(name, '&');
  app->Speech().SayText(app->Texts().FormatString(textId, {FormatArg::Text(name)}), 4, 40, 3, false, 0);
  dialog->SayControlValue(ControlId(this), false);
}

CTolviComboBox* CTolviComboBox::OpenDropDown() {
  QWidget* popup = QApplication::activePopupWidget();
  auto* list = popup ? dynamic_cast<CTolviComboBox*>(popup->parentWidget()) : nullptr;
  return list && list->dropped_ ? list : nullptr;
}

CTolviComboBox::DropDownKey CTolviComboBox::KindOfDropDownKey(int key, Qt::KeyboardModifiers mods,
                                                              const QString& text) {
  const Qt::KeyboardModifiers m = mods & ~Qt::KeypadModifier;
  const bool alt = m & Qt::AltModifier, ctrl = m & Qt::ControlModifier;
  switch (key) {
    case Qt::Key_Escape:
      return DropDownKey::kCancel;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return DropDownKey::kClose;
    case Qt::Key_Space:
      return m == Qt::NoModifier ? DropDownKey::kClose : DropDownKey::kOther;
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (alt) return DropDownKey::kClose;
      [[fallthrough]];
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      return alt || ctrl ? DropDownKey::kOther : DropDownKey::kMove;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_F1:
    case Qt::Key_F2:
    case Qt::Key_F3:
    case Qt::Key_F4:
    case Qt::Key_F5:
    case Qt::Key_F6:
    case Qt::Key_F7:
    case Qt::Key_F11:
    case Qt::Key_F12:
      return DropDownKey::kTable;
    case Qt::Key_S:
      if (ctrl) return DropDownKey::kTable;
      break;
    default:
      break;
  }
  // A typed letter finds the next item that begins with it.
  if (!alt && !ctrl && !text.isEmpty() && text.at(0).isPrint() && !text.at(0).isSpace()) return DropDownKey::kMove;
  return DropDownKey::kOther;
}

QWidget* FocusedControlWidget() {
  QWidget* f = QApplication::focusWidget();
  if (!f) return nullptr;
  QWidget* window = f->window();
  if (window->windowType() == Qt::Popup)
    if (auto* list = qobject_cast<QComboBox*>(window->parentWidget())) return list;
  return f;
}

namespace {
// While another window has the keys, the edit's selection is kept but not drawn: it is not the
// control the keys go to. It is shown again when they come back. Sees the focus events before
// the edit does; an editable list hands its own to its edit part directly, so it watches the
// list too.
class KeptSelection : public QObject {
 public:
  explicit KeptSelection(QLineEdit* edit) : QObject(edit), edit_(edit) {
    edit->installEventFilter(this);
    if (auto* list = qobject_cast<QComboBox*>(edit->parentWidget()); list && list->lineEdit() == edit)
      list->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(e)->reason() == Qt::ActiveWindowFocusReason)
      Keep();
    else if (e->type() == QEvent::FocusIn)
      GiveBack(static_cast<QFocusEvent*>(e)->reason() == Qt::ActiveWindowFocusReason);
    return false;
  }

 private:
  void Keep() {
    if (!edit_->hasSelectedText()) return;
    start_ = edit_->selectionStart();
    length_ = edit_->selectionLength();
    // The caret stays where the selection ended, as Qt leaves it.
    const int caret = edit_->cursorPosition();
    edit_->deselect();
    edit_->setCursorPosition(caret);
  }
  void GiveBack(bool keysBack) {
    if (keysBack && length_ > 0 && !edit_->hasSelectedText() && start_ + length_ <= edit_->text().size())
      edit_->setSelection(start_, length_);
    length_ = 0;
  }

  QLineEdit* edit_;
  int start_ = 0, length_ = 0;  // length 0: nothing kept
};
}  // namespace

void KeepSelectionUndrawn(QLineEdit* edit) { new KeptSelection(edit); }

CTolviEditBox::CTolviEditBox(int id, QWidget* parent) : QLineEdit(parent) {
  SetControlId(this, id);
  KeepSelectionUndrawn(this);
}

void CTolviEditBox::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  atFocus_.Take(*this);
}

void CTolviEditBox::initStyleOption(QStyleOptionFrame* option) const {
  QLineEdit::initStyleOption(option);
  option->state.setFlag(QStyle::State_HasFocus, DrawnFocused(this));
}

void CEditArrival::Take(const QLineEdit& edit) {
  text = edit.text();
  length = edit.selectionLength();
  start = edit.hasSelectedText() ? edit.selectionStart() : edit.cursorPosition();
}

void CEditArrival::Select(QLineEdit& edit) const {
  // As on arrival: a text selected whole is replaced by the next key.
  if (length > 0 && start + length <= edit.text().size())
    edit.setSelection(start, length);
  else
    edit.setCursorPosition(start);
}

void CTolviEditBox::TakeKeysBack() {
  const CEditArrival arrival = atFocus_;
  setFocus(Qt::OtherFocusReason);
  atFocus_ = arrival;
}

bool CTolviEditBox::HandleEsc() {
  if (text() == atFocus_.text) return false;
  setText(atFocus_.text);
  atFocus_.Select(*this);
  // Reported as after typing, so the dialog's change rules and announcements run.
  emit textEdited(atFocus_.text);
  return true;
}

void CTolviEditBox::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    HandleEsc();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

CTolviTabCtrl::CTolviTabCtrl(int id, QWidget* parent) : QTabBar(parent) {
  SetControlId(this, id);
  setFocusPolicy(Qt::StrongFocus);
}

void CTolviTabCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (int i = 0; i < count(); ++i) {
    QRect r = tabRect(i);
    p.fillRect(r, palette().color(QPalette::Button));
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    p.setFont(font());
    p.drawText(r, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextShowMnemonic, tabText(i).left(511));
    if (DrawnFocused(this) && i == currentIndex()) {
      p.setCompositionMode(QPainter::RasterOp_NotDestination);
      p.fillRect(r, Qt::black);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
  }
}

void CTolviTabCtrl::focusInEvent(QFocusEvent* e) {
  QTabBar::focusInEvent(e);
  CTolviApp* app = CTolviApp::Instance();
  if (!app || app->ConnectionState() != 5 || !app->m_pMainDialog) return;
  app->Speech().StopSpeech(0);
  app->m_pMainDialog->SayControlName(-1, true, false);
  SpeakTabName();
  if (app->Options().m_bVerboseHelp) app->m_pMainDialog->SayControlHelp(false);
}

std::string AltShortcutMarkup(const std::string& shortcut, const std::string& name) {
  return "<EMPH><PRON SYM='aa l t' >Alt-</PRON><SPELL>" + shortcut + "</SPELL></EMPH><silence msec='500'/>" + name;
}

void CTolviTabCtrl::SpeakTabName() {
  CTolviApp* app = CTolviApp::Instance();
  if (!app || currentIndex() < 0) return;
  std::string text = CutUtf8(tabText(currentIndex()).toStdString(), 255);
  size_t amp = text.find('&');
  if (amp != std::string::npos) {
    std::string shortcut = amp + 1 < text.size() ? text.substr(amp + 1, 1) : "";
    if (amp == 0 && text.size() >= 3 && text[2] == ' ')
      text.erase(0, 3);
    else
      text.erase(amp, 1);
    text = AltShortcutMarkup(shortcut, text);
  }
  app->Speech().SayText(text, 4, 40, 3, false, 0);
}

void CTolviTabCtrl::SpeakTabValueInfo() {
  CTolviApp* app = CTolviApp::Instance();
  if (!app) return;
  if (currentIndex() < 0) {
    if (app->m_pMainDialog) app->m_pMainDialog->SayControlHelp(false);
    return;
  }
  std::string help;
  app->Texts().GetValueHelp(ControlId(this), std::to_string(currentIndex()), help);
  app->Speech().SayText(help, 4, 40, 3, false, 30);
}

namespace {
// Whether the current input of an edit was refused aloud already.
class RefusedOnce : public QObject {
 public:
  explicit RefusedOnce(QLineEdit* edit) : QObject(edit) { edit->installEventFilter(this); }
  bool said = false;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    const QEvent::Type t = e->type();
    if (t == QEvent::KeyPress || t == QEvent::InputMethod || t == QEvent::Drop) said = false;
    return false;
  }
};
}  // namespace

void LimitInput(QLineEdit* edit, const char* pattern, std::function<void()> onRefused) {
  if (pattern)
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(pattern)), edit));
  // One input (a paste too long for the field and refused by its pattern) is refused once: the
  // next input event, or the next turn of the event loop, may be refused again.
  auto* once = new RefusedOnce(edit);
  QObject::connect(edit, &QLineEdit::inputRejected, once, [once, onRefused = std::move(onRefused)] {
    if (once->said) return;
    once->said = true;
    onRefused();
    QTimer::singleShot(0, once, [once] { once->said = false; });
  });
}

void CStripXML(std::string& text) {
  xml::Document doc = xml::Document::Create();
  doc.setProperty("SelectionLanguage", "XPath");
  if (!doc.loadXML("<?xml version='1.0'?>\n<Root>\n    " + text + "\n</Root>\n")) return;
  // The parser's default white-space handling: the text without its surrounding blanks.
  std::string plain = doc.documentElement().text();
  size_t b = plain.find_first_not_of(" \t\r\n"), e = plain.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : plain.substr(b, e - b + 1);
}

void RemoveParentheses(std::string& text) {
  text.erase(std::remove(text.begin(), text.end(), '('), text.end());
  text.erase(std::remove(text.begin(), text.end(), ')'), text.end());
}

}  // namespace ui

namespace ui {

QWidget* CDialogControls::Find(int controlId) const {
  for (QWidget* w : dialog_->findChildren<QWidget*>())
    if (w->property("ctrlId").isValid() && ControlId(w) == controlId) return w;
  return nullptr;
}

void CDialogControls::SetControlText(int controlId, const std::string& text) {
  QWidget* w = Find(controlId);
  const QString t = QString::fromStdString(text);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
  else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
  else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
  else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
}

namespace {
std::optional<QFont>& AppFont() {
  static std::optional<QFont> font;
  return font;
}
}  // namespace

QFont ApplicationFont() { return AppFont().value_or(QApplication::font()); }
void SetApplicationFont(const QFont& font) { AppFont() = font; }

void CDialogControls::SetControlFont(int controlId) {
  if (QWidget* w = Find(controlId)) {
    w->setFont(ApplicationFont());
    w->update();
  }
}

void CDialogControls::SetWindowText(const std::string& text) { dialog_->setWindowTitle(QString::fromStdString(text)); }

}  // namespace ui
