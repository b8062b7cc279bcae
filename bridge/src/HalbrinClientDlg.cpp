/*
 * Forwards session calls and test-button clicks to an automation object by dispatch id, and shows
 * the connection state in the window title. OnInitDialog must come first, because the forwarded
 * calls do nothing until it has created the object. They use the asynchronous default of
 * CallHalbrinFns and drop its answer, so a failure is not reported to the caller.
 */
#include "HalbrinClientDlg.h"

#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

#include "BridgeState.h"
#include "HalbrinFns.h"

using namespace win;

CHalbrinClientDlg::CHalbrinClientDlg() {
  setWindowTitle("Halbrin Client");
  resize(207, 145);  // 138 x 89 dialog units
  auto add = [this](const char* text, int y, void (CHalbrinClientDlg::*slot)()) {
    auto* b = new QPushButton(text, this);
    b->setGeometry(66, y, 75, 23);
    connect(b, &QPushButton::clicked, this, slot);
    return b;
  };
  QPushButton* ok = add("OK", 11, &CHalbrinClientDlg::CloseOrHide);
  ok->setDefault(true);
  add("Fake &Discon", 39, &CHalbrinClientDlg::OnFakeDisconnect);
  add("Fake &Connect", 67, &CHalbrinClientDlg::OnFakeConnect);
  add("&Play", 94, &CHalbrinClientDlg::OnPlay);
}

CHalbrinClientDlg::~CHalbrinClientDlg() { m_pFns.Reset(); }

bool CHalbrinClientDlg::OnInitDialog() {
  ComPtr<IUnknown> unk;
  if (SUCCEEDED(CoCreateInstance(CLSID_HalbrinFns, nullptr, CLSCTX_ALL, DIID_IHalbrinPFns, unk.OutVoid())) && unk) {
    unk.As(IID_IDispatch, &m_pFns);
  }
  // The bare title is kept so that a change of state builds on it instead of adding another
  // suffix.
  m_title = windowTitle();
  setWindowTitle(m_title + " - Disconnected");
  return HasSession();
}

void CHalbrinClientDlg::StartSession() { CallHalbrinFns(m_pFns.get(), DISPID_StartUp, Bstr("")); }
void CHalbrinClientDlg::EndSession() { CallHalbrinFns(m_pFns.get(), DISPID_ShutDown, Bstr("")); }
void CHalbrinClientDlg::SendReceivedText(const std::string& text) {
  CallHalbrinFns(m_pFns.get(), DISPID_HandleReceive, Bstr(text));
}
void CHalbrinClientDlg::SendConnectionText(const std::string& text) {
  CallHalbrinFns(m_pFns.get(), DISPID_HandleConnect, Bstr(text));
}

void CHalbrinClientDlg::SetConnectionTitle(bool connected) {
  setWindowTitle(m_title + " - " + (connected ? "Connected" : "Disconnected"));
}

void CHalbrinClientDlg::OnFakeDisconnect() {
  CallHalbrinFns(m_pFns.get(), DISPID_HandleConnect, Bstr("disconnected/"));
  g_nMachineConnectionState = 1;
}

void CHalbrinClientDlg::OnFakeConnect() {
  CallHalbrinFns(m_pFns.get(), DISPID_HandleConnect, Bstr("connected/"));
  g_nMachineConnectionState = 2;
}

void CHalbrinClientDlg::OnPlay() {
  FILE* f = std::fopen(kPlayFile, "rb");
  if (!f) {
    QMessageBox::information(this, windowTitle(), "Can't open file.");
    return;
  }
  // Reads at most 16383 bytes, one less than kPlayBufferBytes; the resize then cuts the string to
  // what was read, so a 10-byte file gives 10 characters.
  std::string text(kPlayBufferBytes - 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  // Sent as it stands, without the received element that the SendReceivedText route puts around a
  // frame.
  CallHalbrinFns(m_pFns.get(), DISPID_PostMsg, Bstr(text));
}

void CHalbrinClientDlg::CloseOrHide() {
  if (m_bProxyTied) {
    hide();
  } else {
    done(QDialog::Accepted);
  }
}

void CHalbrinClientDlg::paintEvent(QPaintEvent* event) {
  hide();
  QDialog::paintEvent(event);
}

void CHalbrinClientDlg::reject() {
  if (m_bProxyTied) {
    hide();
  } else {
    QDialog::reject();
  }
}

// CloseOrHide ends with done() and not QDialog::accept(), so the two cannot call each other in a
// loop.
void CHalbrinClientDlg::accept() { CloseOrHide(); }
