// The router's log window, shown when it is started by hand: the router's log records as they
// happen; a double click shows the text that went with a record.
#pragma once

#include <QDialog>
#include <QListWidget>

#include "CmdTarget.h"

class CTarnelClientLibDlg;

// Receives the logger's events (ILoggerNotifyP) on the dialog's thread.
class CLoggerSink final : public CCmdTarget {
 public:
  explicit CLoggerSink(CTarnelClientLibDlg* dlg) : dlg_(dlg) {}
  win::HRESULT Invoke(win::DISPID id, win::WORD, win::DISPPARAMS* params, win::VARIANT*) override;
  void Detach() { dlg_ = nullptr; }

 private:
  ~CLoggerSink() override = default;
  void* GetInterface(win::REFIID iid) override;
  CTarnelClientLibDlg* dlg_;
};

class CTarnelClientLibDlg : public QDialog {
 public:
  CTarnelClientLibDlg();
  ~CTarnelClientLibDlg() override;

  // "<appName> [time] info"; the message is kept with the line (null: none).
  void AddRecord(const std::string& appName, std::uint32_t time, const std::string& info, const Bstr& msg);
  QListWidget* LogList() { return list_; }
  // The text kept with a line, as the viewer shows it.
  static QString MessageOf(QListWidgetItem* item);
  // Unadvises the sink (OK, Cancel, closing).
  void Unadvise();
  bool IsAdvised() const { return cookie_ != 0; }

 protected:
  void done(int result) override;

 private:
  void ShowMessage(QListWidgetItem* item);
  QListWidget* list_;
  win::ComPtr<win::IUnknown> logger_;
  CLoggerSink* sink_;
  std::uint32_t cookie_ = 0;
};
