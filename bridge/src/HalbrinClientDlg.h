// The bridge's main dialog: holds the session object the UI socket talks to, and offers a few
// test buttons. It is never shown; shown all the same, it hides itself when painted.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "platform/bstr.h"
#include "platform/objlink.h"

constexpr std::size_t kPlayBufferBytes = 16384;
constexpr const char* kPlayFile = "/xml/test/err.xml";

class CHalbrinClientDlg : public QDialog {
 public:
  CHalbrinClientDlg();
  ~CHalbrinClientDlg() override;

  // Opening: creates the session object and shows "Disconnected" in the title.
  bool OnInitDialog();
  void StartSession();
  void EndSession();
  void SendReceivedText(const std::string& text);
  void SendConnectionText(const std::string& text);
  void SetConnectionTitle(bool connected);
  bool HasSession() const { return static_cast<bool>(m_pFns); }

  // The test buttons.
  void OnFakeDisconnect();
  void OnFakeConnect();
  void OnPlay();

  // While an automation client holds the application object, closing only hides the dialog.
  void SetProxyTied(bool tied) { m_bProxyTied = tied; }
  void CloseOrHide();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void reject() override;
  void accept() override;

 private:
  QString m_title;
  win::ComPtr<win::IDispatch> m_pFns;
  bool m_bProxyTied = false;
};
