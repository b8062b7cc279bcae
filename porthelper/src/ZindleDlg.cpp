/*
 * Builds a dialog with four sorted lists that are filled by window messages, not by direct calls.
 * The constructor creates the message window, registers it with the application object and then
 * asks the automation object to enumerate the ports. List messages posted to that window arrive in
 * WndProc, which changes the lists. The destructor withdraws the window again.
 */
#include "ZindleDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "ZindleApp.h"
#include "common/AppLock.h"
#include "porthelper/ZindleP.h"

using namespace win;

namespace {
// List box ids and their labels, by list index.
constexpr struct {
  int id;
  const char* label;
} kLists[kZindleListCount] = {
    {1000, "Serial Ports"}, {1001, "Modems"}, {1003, "Talmo USB Devices"}, {1004, "Serial Number"}};
}  // namespace

CZindleDlg::CZindleDlg(IDispatch* autoDispatch, QWidget* parent) : QDialog(parent), m_pAutoDispatch(autoDispatch) {
  setWindowTitle("Zindle");
  auto* grid = new QGridLayout(this);
  for (int i = 0; i < kZindleListCount; ++i) {
    auto* label = new QLabel(kLists[i].label, this);
    m_lists[i] = new QListWidget(this);
    m_lists[i]->setObjectName(QString::number(kLists[i].id));
    m_lists[i]->setSortingEnabled(true);
    label->setBuddy(m_lists[i]);
    grid->addWidget(label, 0, i);
    grid->addWidget(m_lists[i], 1, i);
  }
  auto* buttons = new QHBoxLayout;
  auto* enumerate = new QPushButton("&Enumerate", this);
  auto* ok = new QPushButton("OK", this);
  auto* cancel = new QPushButton("Cancel", this);
  ok->setDefault(true);
  buttons->addWidget(enumerate);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 2, 0, 1, kZindleListCount);
  connect(enumerate, &QPushButton::clicked, this, [this] { OnEnumerate(); });
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(600, 245);
  m_target.Create("CZindleDlg", "Zindle");
  // Has to precede OnInitDialog: until a window is registered, PostListReset and PostListString
  // return false and the update is lost.
  if (CZindleApp* app = ZindleApp()) app->SetDialogWindow(m_target.GetSafeHwnd());
  OnInitDialog();
}

CZindleDlg::~CZindleDlg() {
  CZindleApp* app = ZindleApp();
  // Clears the registration only if it is still this dialog's window, so one made later by another
  // dialog stays.
  if (app != nullptr && app->GetDialogWindow() == m_target.GetSafeHwnd()) app->SetDialogWindow(nullptr);
}

QListWidget* CZindleDlg::List(int index) const {
  // An index outside 0 to 3 gives null, which WndProc treats as nothing to update.
  return index >= 0 && index < kZindleListCount ? m_lists[index] : nullptr;
}

void CZindleDlg::OnInitDialog() {
  m_lists[0]->clear();
  m_lists[1]->clear();
  Enumerate();
}

void CZindleDlg::OnEnumerate() { Enumerate(); }

void CZindleDlg::Enumerate() {
  if (m_pAutoDispatch == nullptr) return;
  DISPPARAMS none;
  m_pAutoDispatch->Invoke(DISPID_EnumCommunicationPorts, DISPATCH_METHOD, &none, nullptr);
}

LRESULT CZindleDlg::MessageTarget::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_LIST_RESET:
      if (QListWidget* list = m_dlg->List(static_cast<int>(wParam))) list->clear();
      return 0;
    case WM_LIST_ADD_STRING: {
      // Takes ownership before the index is checked, so the string is freed even when no list
      // matches. A Bstr without a value is added as an empty row.
      std::unique_ptr<Bstr> text(reinterpret_cast<Bstr*>(lParam));
      if (QListWidget* list = m_dlg->List(static_cast<int>(wParam)); list && text) {
        list->addItem(QString::fromStdString(text->value_or("")));
      }
      return 0;
    }
    case WM_UNLOCKED_AND_OUT:
      // Objects released: a dialog the user opened stays open.
      return 0;
    default:
      return Window::WndProc(msg, wParam, lParam);
  }
}
