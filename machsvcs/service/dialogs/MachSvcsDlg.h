// The manual control dialog of machine services, shown when the program is started by hand:
// start a session from a connection description file, stop, restart, shut down.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "AutoVerHandler.h"

class QCloseEvent;

class CTarnelMachSvcsDlg : public QDialog {
 public:
  enum ControlId { IDC_START = 1000, IDC_STOP = 1001, IDC_RESTART = 1002, IDC_SHUTDOWN = 1003 };
  static constexpr int kResourceId = 102;

  // The session operations it drives (synchronous).
  struct Session {
    std::function<bool(const std::string& conxInfo)> start;
    std::function<bool()> stop, restart, shutdown;
  };

  explicit CTarnelMachSvcsDlg(Session session, QWidget* parent = nullptr);

  // Starts a session with the whole text of a connection description file; false (nothing
  // started) when the file cannot be read whole or is 4 GiB or more.
  bool StartFromFile(const std::string& path);
  QWidget* Control(int id) const;
  CAutoVerHandler& VersionHandler() { return versionHandler_; }

  void done(int result) override;  // OK, Cancel: the session is shut down first

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Session session_;
  CAutoVerHandler versionHandler_;
  bool shutDown_ = false;
};
