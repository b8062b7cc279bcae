// The window menu of a top-level window, as a keyboard user knows it: Alt+Space opens it at the
// window's top-left corner; it holds Close and the entries the program appends. Qt on Linux
// has no such menu of its own.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace sysmenu {

class SystemMenu : public QObject {
 public:
  // Command id of the Close entry.
  static constexpr int kCloseCommand = 0xF060;

  explicit SystemMenu(QWidget* window);
  ~SystemMenu() override;

  // Appends a separator and an entry (the "&" marks its mnemonic) that runs `run` when chosen.
  // An empty text appends nothing and gives null.
  QAction* AppendEntry(const QString& text, int commandId, std::function<void()> run);

  // Appends the entry (command 0x10) of a plain About box: the window's icon, one line of text
  // and OK, shown modally with the title.
  QAction* AppendAboutEntry(const QString& text, const QString& title, const QString& line);
  static constexpr int kAboutCommand = 0x10;

  // Opens the menu at the window's top-left corner with its first entry active.
  void Open();
  QMenu* Menu() const { return menu_; }
  QWidget* Window() const { return window_; }
  // The menu of a window, null when it has none.
  static SystemMenu* Of(const QWidget* window);

  // Puts the one key filter that opens the menus on the application. Programs whose own
  // application-wide key filter must see Alt+Space first call this before installing theirs;
  // otherwise the first menu made installs it.
  static void InstallKeyFilter();

  // The command id an entry was appended with (0 for none).
  static int CommandId(const QAction* action);

 private:
  QPointer<QWidget> window_;
  QMenu* menu_;
};

}  // namespace sysmenu
