/*
 * Turns button clicks into calls on the session_ functions and makes sure closing the dialog shuts
 * the session down. OK and Cancel arrive in done, a window close in closeEvent, and shutDown_ lets
 * only the first of them call shutdown. The four functions must all be set, since an empty one
 * throws when called.
 */
#include "MachSvcsDlg.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sysmenu.h"

CTarnelMachSvcsDlg::CTarnelMachSvcsDlg(Session session, QWidget* parent) : QDialog(parent), session_(std::move(session)) {
  setWindowTitle("TarnelMachSvcs");
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto button = [&](int id, const char* text, std::function<void()> action) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::number(id));
    QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    row->addWidget(b);
  };
  button(IDC_START, "Start", [this] {
    // Cancelling the file picker gives an empty name, and nothing is started.
    QString file = QFileDialog::getOpenFileName(this, "Start");
    if (!file.isEmpty()) StartFromFile(file.toStdString());
  });
  button(IDC_STOP, "Stop", [this] { session_.stop(); });
  button(IDC_RESTART, "Restart", [this] { session_.restart(); });
  // This leaves shutDown_ unset, so closing the dialog afterwards calls shutdown again.
  button(IDC_SHUTDOWN, "ShutDown", [this] { session_.shutdown(); });
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  (new sysmenu::SystemMenu(this))->AppendAboutEntry("&About TarnelMachSvcs...", "About TarnelMachSvcs",
                                                     "TarnelMachSvcs Version 1.0");
}

QWidget* CTarnelMachSvcsDlg::Control(int id) const { return findChild<QWidget*>(QString::number(id)); }

bool CTarnelMachSvcsDlg::StartFromFile(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file or a directory sets ec. Exactly 4 GiB is already refused.
  if (ec || size >= (uint64_t{1} << 32)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  // A file that shrank since its size was taken makes the read fail, so no partial text reaches
  // start. An empty file passes and starts with empty text.
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) return false;
  return session_.start(text);
}

void CTarnelMachSvcsDlg::done(int result) {
  if (!shutDown_) {
    // Set before the call, so a nested close can't shut down twice.
    shutDown_ = true;
    session_.shutdown();
  }
  QDialog::done(result);
}

void CTarnelMachSvcsDlg::closeEvent(QCloseEvent* event) {
  // Closing a visible dialog goes on to reject and done, which then find the flag set; a hidden
  // one doesn't reach done, so the shutdown is needed here too.
  if (!shutDown_) {
    shutDown_ = true;
    session_.shutdown();
  }
  QDialog::closeEvent(event);
}
