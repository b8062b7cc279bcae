/*
 * Keeps the machine's status messages sorted by priority, shows them in the rows before
 * kMessageRow, and uses that row as a line for other messages, timed or permanent. Adding or
 * removing a status message changes messages_, redraws through UpdatePane and speaks if the text
 * is new or has gone. The same list answers whether the job or a tray is blocked and what is
 * missing. line_ and suspended_ hold the state of the message line; a timed message goes when
 * ExpireMessage is called after its deadline.
 */
#include "ui/StatusPane.h"

#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStyledItemDelegate>

#include <algorithm>

#include "common/Logger.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"

namespace ui {

namespace {
void LogMissing(int id) {
  PostLogMessage(LOG_TYPE_ERROR, "UpdatePane - can't locate string " + std::to_string(id) + " in ini");
}

// Rows as tall as their texts wrapped at the pane's width: a tree measures its rows unwrapped.
// Until the pane is shown its width is not known, and a row is one line.
class CWrappingDelegate : public QStyledItemDelegate {
 public:
  explicit CWrappingDelegate(QTreeWidget* pane) : QStyledItemDelegate(pane), pane_(pane) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem wrapped(option);
    const int width = pane_->viewport()->width();
    // The base class wraps to the width of this rectangle: a text 500 pixels long in a pane 300
    // wide measures two lines.
    if (pane_->isVisible() && width > 0) wrapped.rect = QRect(0, 0, width, 1);
    return QStyledItemDelegate::sizeHint(wrapped, index);
  }

 private:
  QTreeWidget* pane_;
};
}  // namespace

CStatusPane::CStatusPane(CTolviAppData& app, QWidget* parent) : QTreeWidget(parent), app_(app) {
  SetControlId(this, kControlId);
  // Milliseconds cut to 32 bits: the count wraps about every 49.7 days, which ExpireMessage allows
  // for.
  m_tick = [] { return static_cast<uint32_t>(QDateTime::currentMSecsSinceEpoch()); };
  setRootIsDecorated(false);
  // A long text wraps within the pane's width rather than run out of it: every row is read whole.
  setWordWrap(true);
  setItemDelegate(new CWrappingDelegate(this));
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The handler is called by hand once, so that the disabled colours are set before a first
  // palette change arrives.
  QEvent paletteSet(QEvent::PaletteChange);
  changeEvent(&paletteSet);
  InitPane();
}

void CStatusPane::InitPane() {
  setColumnCount(1);
  setHeaderLabels({QStringLiteral("Status")});
  // The one column is as wide as the pane shows.
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  clear();
  // The rows are made once and then refilled: SetRow and RowText index them without a check. Id 0
  // marks a row without a status text.
  for (int r = 0; r < kRows; ++r) {
    auto* item = new QTreeWidgetItem(this);
    item->setData(0, Qt::UserRole, 0);
    // The pane is read, never focused: no row is offered to a screen reader as a focus stop.
    item->setFlags(Qt::ItemIsEnabled);
  }
  QFont f("MS Sans Serif");
  f.setPixelSize(18);
  f.setStyleStrategy(QFont::NoAntialias);
  setFont(f);
}

void CStatusPane::changeEvent(QEvent* e) {
  QTreeWidget::changeEvent(e);
  if (e->type() != QEvent::PaletteChange || adjustingPalette_) return;
  // setPalette raises another PaletteChange; the flag keeps that one from coming back in here
  // without end. Copying the active colours makes a disabled pane look like an enabled one.
  adjustingPalette_ = true;
  QPalette p = palette();
  for (auto role : {QPalette::Text, QPalette::Base, QPalette::WindowText, QPalette::Window, QPalette::Highlight,
                    QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
  setPalette(p);
  adjustingPalette_ = false;
}

void CStatusPane::resizeEvent(QResizeEvent* e) {
  QTreeWidget::resizeEvent(e);
  // Another width wraps the rows anew.
  if (e->size().width() != e->oldSize().width()) Rewrap();
}

void CStatusPane::showEvent(QShowEvent* e) {
  QTreeWidget::showEvent(e);
  // Until now the delegate measured single lines, so the rows are measured again at the real
  // width.
  Rewrap();
}

void CStatusPane::Rewrap() {
  // The layout is delayed, so several SetRow calls together cost one pass. updateGeometry tells
  // the parent's layout that the hints built on RowsHeight may have changed.
  scheduleDelayedItemsLayout();
  updateGeometry();
}

int CStatusPane::RowsHeight() const {
  int h = 2 * frameWidth() + (header()->isHidden() ? 0 : header()->sizeHint().height());
  // An empty row still counts one line of the font. With a frame of 1, a header of 24 and four
  // rows of 20 the result is 2 + 24 + 80 = 106.
  for (int r = 0; r < topLevelItemCount(); ++r) h += std::max(sizeHintForRow(r), fontMetrics().height());
  return h;
}

QSize CStatusPane::sizeHint() const { return {QTreeWidget::sizeHint().width(), RowsHeight()}; }

// Never less than every row at its height: the rows are the pane.
QSize CStatusPane::minimumSizeHint() const { return {QTreeWidget::minimumSizeHint().width(), RowsHeight()}; }

std::string CStatusPane::RowText(int row) const { return topLevelItem(row)->text(0).toStdString(); }
int CStatusPane::RowTextId(int row) const { return topLevelItem(row)->data(0, Qt::UserRole).toInt(); }

void CStatusPane::SetRow(int row, const std::string& text, int textId) {
  QTreeWidgetItem* item = topLevelItem(row);
  item->setText(0, QString::fromStdString(text));
  item->setData(0, Qt::UserRole, textId);
  Rewrap();
}

// The result tells whether the string was found; out is formatted either way.
bool CStatusPane::LoadMessageText(int textId, const CStatusMessage& m, std::string& out, bool report) {
  const bool found = app_.Texts().LoadIniString(textId, out, report);
  out = FormatText(out, {FormatArg::Text(m.description)});
  return found;
}

// For display: markup is removed here, while the spoken texts keep it.
bool CStatusPane::LoadStripped(int textId, const CStatusMessage& m, std::string& out) {
  if (!LoadMessageText(textId, m, out, false)) return false;
  CStripXML(out);
  return true;
}

const CStatusMessage* CStatusPane::FindStatusMessage(int chain, int link, int extension) const {
  for (const CStatusMessage& m : messages_)
    if (m.chain == chain && m.link == link && m.extension == extension) return &m;
  return nullptr;
}

void CStatusPane::AddMessage(const CStatusMessage& msg) {
  // Asked before the insert, or the message would find itself and not be spoken.
  const bool known = std::any_of(messages_.begin(), messages_.end(),
                                 [&](const CStatusMessage& m) { return m.textId == msg.textId; });
  // Highest priority first, equal ones in order of arrival: a new 50 joining 90, 50, 20 goes in
  // just before the 20.
  auto it = std::find_if(messages_.begin(), messages_.end(),
                         [&](const CStatusMessage& m) { return m.priority < msg.priority; });
  messages_.insert(it, msg);
  UpdatePane();
  if (!known) {
    std::string text;
    LoadMessageText(msg.textId, msg, text, true);
    app_.m_pSpeech->SayText(text, 6, 60, 1, false, 0);
  }
}

void CStatusPane::RemoveMessage(int chain, int link, int extension) {
  auto it = std::find_if(messages_.begin(), messages_.end(), [&](const CStatusMessage& m) {
    return m.chain == chain && m.link == link && m.extension == extension;
  });
  if (it == messages_.end()) return;
  // Copied, and the announcement decided, before erase makes the iterator invalid.
  const CStatusMessage removed = *it;
  const int textId = it->textId;
  const bool announce = app_.Machine().ShouldAnnounceClear(*it);
  messages_.erase(it);
  UpdatePane();
  // While another message with the same text id remains, no clear text is said.
  if (std::any_of(messages_.begin(), messages_.end(), [&](const CStatusMessage& m) { return m.textId == textId; }))
    return;
  std::string text;
  if (announce && LoadMessageText(removed.clearTextId, removed, text, true) && !text.empty())
    app_.m_pSpeech->SayText(text, 3, 60, 1, false, 10);
}

void CStatusPane::RemoveAllMessages() {
  messages_.clear();
  UpdatePane();
}

// Message n belongs to row n. Messages that find no row before kMessageRow still count for
// blocking and are spoken by SpeakMessages.
void CStatusPane::UpdatePane() {
  auto it = messages_.begin();
  for (int row = 0; row < kMessageRow; ++row) {
    if (it == messages_.end()) {
      SetRow(row, {}, 0);
      continue;
    }
    const CStatusMessage& m = *it++;
    bool shownAbove = false;
    for (int above = 0; above < row; ++above) shownAbove |= RowTextId(above) == m.textId;
    if (shownAbove) continue;
    std::string text;
    if (!LoadStripped(m.textId, m, text)) {
      LogMissing(m.textId);
      continue;
    }
    if (!text.empty()) SetRow(row, text, m.textId);
  }
}

// Swaps an alternative text for the one in the status map, once per message since the mark is
// cleared. row advances even when a message is skipped, which keeps it in step with UpdatePane.
// The text is loaded twice: stripped for the row, with markup for speech.
void CStatusPane::RefreshMessageTexts() {
  int row = 0;
  for (auto it = messages_.begin(); it != messages_.end() && row < kMessageRow; ++it, ++row) {
    CStatusMessage& m = *it;
    if (!m.alternative) continue;
    const CStatusMap* entry = FindStatusMapEntry(app_.Machine().GetStatusMap(), m.chain, m.link, m.extension);
    if (!entry) continue;
    m.textId = entry->textId;
    m.alternative = false;
    std::string text;
    if (LoadStripped(m.textId, m, text))
      SetRow(row, text, m.textId);
    else
      LogMissing(m.textId);
    LoadMessageText(m.textId, m, text, true);
    app_.m_pSpeech->SayText(text, 6, 20, 1, false, 0);
  }
}

void CStatusPane::SpeakMessages() {
  for (const CStatusMessage& m : messages_) {
    std::string text;
    if (!LoadMessageText(m.textId, m, text, false)) {
      LogMissing(m.textId);
      continue;
    }
    app_.m_pSpeech->SayText(text, 2, 40, 3, false, 5);
  }
}

std::string CStatusPane::BlockingText(const CStatusMap& row, const CStatusMessage& m) {
  std::string text;
  LoadMessageText(row.blockingTextId, m, text, true);
  return text;
}

bool CStatusPane::IsJobBlocked(bool say) {
  // The list is sorted, so this finds the blocking message of highest priority.
  auto it = std::find_if(messages_.begin(), messages_.end(),
                         [](const CStatusMessage& m) { return (m.flags & kStatusBlocksJob) != 0; });
  if (it == messages_.end()) return false;
  if (say) {
    if (const CStatusMap* row = FindStatusMapEntry(app_.Machine().GetStatusMap(), it->chain, it->link, it->extension))
      app_.m_pSpeech->SayText(
          app_.Texts().FormatString(72, {FormatArg::Markup(BlockingText(*row, *it))}), 6, 80, 1, false, 30);
  }
  return true;
}

// Wider than IsJobBlocked: a message with just kStatusNotReady gives true here and false there.
bool CStatusPane::HoldsCopierBack() const {
  return std::any_of(messages_.begin(), messages_.end(),
                     [](const CStatusMessage& m) { return (m.flags & (kStatusBlocksJob | kStatusNotReady)) != 0; });
}

bool CStatusPane::IsTrayBlocked(int tray, bool say, CRequiredResources& required) {
  if (tray == kAutoTray || tray < 0 || tray >= kTrayCount) return false;
  // Marked before the search, so the tray counts as required even when it turns out to be free.
  required.trays[tray].required = true;
  auto it = std::find_if(messages_.begin(), messages_.end(), [&](const CStatusMessage& m) {
    return (m.flags & kStatusBlocksTray) != 0 && m.tray == tray;
  });
  if (it == messages_.end()) return false;
  if (say) {
    if (const CStatusMap* row = FindStatusMapEntry(app_.Machine().GetStatusMap(), it->chain, it->link, it->extension)) {
      std::string name;
      GetTrayName(app_, tray, name, false);
      app_.m_pSpeech->SayText(app_.Texts().FormatString(71, {FormatArg::Markup(name),
                                                             FormatArg::Markup(BlockingText(*row, *it))}),
                              6, 80, 1, false, 30);
    }
  }
  return true;
}

void CStatusPane::UpdateTrayFlags() {
  // Rebuilt from zero, so a flag set by two messages stays until both are gone. AddMessage and
  // RemoveMessage do not call this themselves.
  for (CTray& t : app_.m_trays) t.flags = 0;
  for (const CStatusMessage& m : messages_) ApplyStatusFlags(app_.m_trays, m.tray, m.flags);
}

void CStatusPane::ShowMessage(const std::string& text, int seconds, bool speak, int category, int priority,
                              int purgeMode, bool flush) {
  // A permanent line is set aside, one deep, and its text read before SetRow overwrites it.
  // Permanent A followed by B for 5 seconds: A is kept, B shown, and ExpireMessage later brings A
  // back. A timed line that is replaced is gone.
  if (line_.inUse && line_.deadline == 0) suspended_ = Line{true, 0, line_.category, RowText(kMessageRow)};
  SetRow(kMessageRow, text, 0);
  if (speak) app_.m_pSpeech->SayText(text, category, priority, purgeMode, flush, 0);
  uint32_t deadline = 0;
  if (seconds != 0) {
    // Unsigned, so it may wrap: at tick 4294966296 one second gives 0, which becomes 1.
    deadline = m_tick() + static_cast<uint32_t>(seconds) * 1000u;
    if (deadline == 0) deadline = 1;  // 0 means permanent
  }
  line_ = Line{true, deadline, category, text};
}

void CStatusPane::ShowMessageById(int id, int seconds, bool speak, int category, int priority, int purgeMode,
                                  bool flush) {
  std::string text;
  app_.Texts().LoadIniString(id, text, true);
  ShowMessage(text, seconds, speak, category, priority, purgeMode, flush);
}

// A suspended message of this category is dropped too, or ExpireMessage would bring it back.
void CStatusPane::ClearMessage(int category) {
  if (line_.inUse && line_.category == category) {
    SetRow(kMessageRow, {}, 0);
    line_ = Line{};
  }
  if (suspended_.inUse && suspended_.category == category) suspended_ = Line{};
}

// Clears the line whatever its category, but leaves suspended_, which returns at the next
// ExpireMessage.
void CStatusPane::ClearMessageLine() {
  SetRow(kMessageRow, {}, 0);
  line_ = Line{};
}

void CStatusPane::ExpireMessage() {
  // The signed difference survives the wrap: tick 4294967000 against deadline 500 gives -796, so
  // the message stays.
  if (line_.deadline != 0 && static_cast<int32_t>(m_tick() - line_.deadline) > 0) {
    SetRow(kMessageRow, {}, 0);
    line_ = Line{};
  }
  // A suspended message comes back once the line is free.
  if (suspended_.inUse && !line_.inUse) {
    Line s = suspended_;
    suspended_ = Line{};
    ShowMessage(s.text, 0, false, s.category, 50, 3, false);
  }
}

// Starts from a copy of required and takes present away where a message says so. The result is
// true if something required is not present: a blocked tray 2 counts when the job requires it,
// while a blocked tray that is not required is marked in out but does not count. An entry in media
// is enough for true by itself.
bool CStatusPane::MarkMissingResources(const CRequiredResources& required, CRequiredResources& out) const {
  out.staples = required.staples;
  for (int t = 0; t < kTrayCount; ++t) out.trays[t] = required.trays[t];
  out.media = required.media;
  for (const CStatusMessage& m : messages_) {
    if (m.flags & kStatusNoStaples) out.staples.present = false;
    if ((m.flags & kStatusBlocksTray) && m.tray >= 0 && m.tray < kTrayCount) out.trays[m.tray].present = false;
  }
  bool missing = out.staples.required && !out.staples.present;
  for (const auto& t : out.trays) missing |= t.required && !t.present;
  return missing || !out.media.empty();
}

}  // namespace ui
