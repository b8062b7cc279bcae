/*
 * Shows the logger's records in a list as they arrive, and opens the text kept with a record on a
 * double click. The constructor creates a logger and advises the sink on it; each event then goes
 * through CLoggerSink::Invoke to AddRecord. A nonzero cookie_ means the sink is advised, and it
 * must be unadvised while logger_ is still held.
 */
#include "LogDlg.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <cstdio>

#include "common/Logger.h"
#include "platform/sysmenu.h"

using namespace win;

namespace {
constexpr int kMessageRole = Qt::UserRole;
constexpr int kHasMessageRole = Qt::UserRole + 1;
}  // namespace

void* CLoggerSink::GetInterface(REFIID iid) { return iid == DIID_ILoggerNotifyP ? static_cast<IDispatch*>(this) : nullptr; }

HRESULT CLoggerSink::Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) {
  if (id == 2) return S_OK;  // LoggerExiting
  if (id != 1) return DISP_E_MEMBERNOTFOUND;
  // Automation passes arguments last first, so args[4] is the event's first parameter, the
  // application name, and args[3] its second, the time.
  if (p == nullptr || p->args.size() != 5) return DISP_E_BADPARAMCOUNT;
  if (dlg_ != nullptr) {
    dlg_->AddRecord(p->args[4].bstrVal.value_or(""), static_cast<std::uint32_t>(p->args[3].lVal),
                    p->args[1].bstrVal.value_or(""), p->args[2].bstrVal);
  }
  return S_OK;
}

CTarnelClientLibDlg::CTarnelClientLibDlg() : list_(new QListWidget(this)), sink_(new CLoggerSink(this)) {
  setWindowTitle("TarnelClientLib");
  resize(640, 400);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { ShowMessage(item); });
  (new sysmenu::SystemMenu(this))->AppendAboutEntry("&About TarnelClientLib...", "About TarnelClientLib",
                                                     "TarnelClientLib Version 1.0");
  // Without a logger the window still opens; cookie_ stays 0 and the list stays empty.
  if (SUCCEEDED(CreateLocalLogger(logger_.Out(), false)) && logger_) {
    if (!AfxConnectionAdvise(logger_.get(), DIID_ILoggerNotifyP, sink_->Identity(), true, &cookie_)) cookie_ = 0;
  }
}

CTarnelClientLibDlg::~CTarnelClientLibDlg() {
  Unadvise();
  logger_.Reset();
  // The sink is counted and may outlive the dialog if someone else still holds it. Detached, it
  // accepts an event and ignores it instead of calling a dialog that is gone.
  sink_->Detach();
  sink_->Release();
}

void CTarnelClientLibDlg::Unadvise() {
  if (cookie_ == 0) return;
  AfxConnectionUnadvise(logger_.get(), DIID_ILoggerNotifyP, sink_->Identity(), true, cookie_);
  cookie_ = 0;
}

// OK, Cancel and closing all end here, so events stop when the window closes, even if the dialog
// object lives on. The destructor's later Unadvise then finds cookie_ 0 and does nothing.
void CTarnelClientLibDlg::done(int result) {
  Unadvise();
  QDialog::done(result);
}

void CTarnelClientLibDlg::AddRecord(const std::string& appName, std::uint32_t time, const std::string& info,
                                    const Bstr& msg) {
  char stamp[16];
  // Eight hex digits and the terminator fit in the 16 bytes: a time of 255 shows as [000000ff].
  std::snprintf(stamp, sizeof stamp, "%08x", static_cast<unsigned>(time));
  const std::string line = "<" + appName + "> [" + stamp + "] " + info;
  auto* item = new QListWidgetItem(QString::fromStdString(line), list_);
  // Kept apart from the text so that a record without a message differs from one whose message is
  // empty.
  item->setData(kHasMessageRole, msg.has_value());
  if (msg) item->setData(kMessageRole, QString::fromStdString(*msg));
}

QString CTarnelClientLibDlg::MessageOf(QListWidgetItem* item) {
  if (item == nullptr || !item->data(kHasMessageRole).toBool()) return QString();
  return item->data(kMessageRole).toString();
}

void CTarnelClientLibDlg::ShowMessage(QListWidgetItem* item) {
  QDialog viewer(this);
  viewer.setWindowTitle("Message <XML>");
  auto* layout = new QVBoxLayout(&viewer);
  auto* text = new QPlainTextEdit(&viewer);
  text->setReadOnly(true);
  text->setPlainText(MessageOf(item));
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &viewer);
  connect(buttons, &QDialogButtonBox::accepted, &viewer, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &viewer, &QDialog::reject);
  layout->addWidget(buttons);
  viewer.exec();
}
