/*
 * Gives a window a popup menu and opens it on Alt+Space. Each menu enters itself in a shared list
 * on construction and leaves it on destruction; one application-wide key filter looks up the
 * receiver's top-level window there and opens the menu found. Entries carry their command id as a
 * property of the action, while choosing one runs the callback connected to it. A QApplication
 * must exist before the first menu, or no filter is installed.
 */
#include "platform/sysmenu.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QKeyEvent>

#include <vector>

namespace sysmenu {

namespace {

constexpr const char* kCommandProperty = "sysmenuCommand";

std::vector<SystemMenu*>& Menus() {
  static std::vector<SystemMenu*> menus;
  return menus;
}

// Alt+Space (no other modifier) on any widget of a window with a menu opens that menu.
class KeyFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning true ends the key press here, so a focused button isn't also clicked by the Space;
  // false lets it go on as usual.
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must equal Alt exactly, so Ctrl+Alt+Space passes through.
    if (key->key() != Qt::Key_Space || key->modifiers() != Qt::AltModifier) return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    // An application filter also sees events for objects that aren't widgets. An open popup keeps
    // its keys.
    if (widget == nullptr || QApplication::activePopupWidget() != nullptr) return false;
    SystemMenu* menu = SystemMenu::Of(widget->window());
    if (menu == nullptr) return false;
    // A modal window over this one keeps it from opening its menu.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != menu->Window()) return false;
    menu->Open();
    return true;
  }
};

// The application owns the filter; the QPointer turns null when it is destroyed, so a stale
// pointer is never taken for an installed filter.
QPointer<KeyFilter>& Filter() {
  static QPointer<KeyFilter> filter;
  return filter;
}

}  // namespace

void SystemMenu::InstallKeyFilter() {
  if (qApp == nullptr || Filter()) return;
  Filter() = new KeyFilter(qApp);
  qApp->installEventFilter(Filter());
}

// The window is parent to both this object and the menu, so neither needs deleting by the caller.
SystemMenu::SystemMenu(QWidget* window) : QObject(window), window_(window), menu_(new QMenu(window)) {
  InstallKeyFilter();
  menu_->setAccessibleName(QStringLiteral("System"));
  QAction* close = menu_->addAction(QStringLiteral("&Close\tAlt+F4"));
  close->setProperty(kCommandProperty, kCloseCommand);
  connect(close, &QAction::triggered, this, [this] {
    if (window_) window_->close();
  });
  Menus().push_back(this);
}

// Leaving the list here keeps Of from returning a destroyed menu.
SystemMenu::~SystemMenu() { std::erase(Menus(), this); }

QAction* SystemMenu::AppendEntry(const QString& text, int commandId, std::function<void()> run) {
  if (text.isEmpty()) return nullptr;
  menu_->addSeparator();
  QAction* entry = menu_->addAction(text);
  entry->setProperty(kCommandProperty, commandId);
  // An empty std::function throws when called, hence the test before running it.
  connect(entry, &QAction::triggered, this, [this, run = std::move(run)] {
    if (run) run();
    // Back to the window once what the command opened is gone, as it was before the menu.
    if (window_ && window_->isVisible() && QApplication::activeModalWidget() == nullptr) window_->activateWindow();
  });
  return entry;
}

QAction* SystemMenu::AppendAboutEntry(const QString& text, const QString& title, const QString& line) {
  return AppendEntry(text, kAboutCommand, [this, title, line] {
    // exec blocks until the dialog is closed, so it can live on the stack and take its child
    // widgets with it.
    QDialog about(window_);
    about.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&about);
    auto* row = new QHBoxLayout;
    if (window_ && !window_->windowIcon().isNull()) {
      auto* icon = new QLabel(&about);
      icon->setPixmap(window_->windowIcon().pixmap(32, 32));
      row->addWidget(icon);
    }
    row->addWidget(new QLabel(line, &about));
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    layout->addWidget(buttons);
    about.exec();
  });
}

void SystemMenu::Open() {
  if (!window_) return;
  // popup returns at once, unlike exec, so the first entry can be made active afterwards.
  menu_->popup(window_->mapToGlobal(QPoint(0, 0)));
  const auto actions = menu_->actions();
  for (QAction* a : actions) {
    if (!a->isSeparator() && a->isEnabled()) {
      menu_->setActiveAction(a);
      break;
    }
  }
}

SystemMenu* SystemMenu::Of(const QWidget* window) {
  for (SystemMenu* m : Menus()) {
    if (m->window_ == window) return m;
  }
  return nullptr;
}

int SystemMenu::CommandId(const QAction* action) {
  // An action without the property gives an invalid QVariant, which converts to 0.
  return action ? action->property(kCommandProperty).toInt() : 0;
}

}  // namespace sysmenu
