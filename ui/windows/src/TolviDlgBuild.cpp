// The main dialog's controls and their layout: the pages' grid, the buttons in their places, the
// status pane and the job-details text.
#include <QAbstractItemModel>
#include <QGridLayout>
#include <QRegularExpression>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/About.h"
#include "ui/TolviDlg.h"

namespace ui {

namespace {

// The reduce/enlarge edit takes a whole percent of up to three digits, or the start of an item.
class CPercentValidator : public QValidator {
 public:
  explicit CPercentValidator(QComboBox* combo) : QValidator(combo), combo_(combo) {}
  // A percentage as typed, or an item's whole text (a list item chosen); a letter is refused as
  // the other number edits refuse it.
  State validate(QString& text, int&) const override {
    static const QRegularExpression typed(QRegularExpression::anchoredPattern("[0-9]{0,3} ?%?"));
    if (typed.match(text).hasMatch()) return Acceptable;
    for (int i = 0; i < combo_->count(); ++i)
      if (combo_->itemText(i).compare(text, Qt::CaseInsensitive) == 0) return Acceptable;
    return Invalid;
  }

 private:
  QComboBox* combo_;
};

constexpr std::pair<int, int> kLabelBuddies[] = {
    {CTolviDlg::kQuantityLabel, CTolviDlg::kQuantity},   {CTolviDlg::kTwoSidedLabel, CTolviDlg::kTwoSided},
    {CTolviDlg::kTrayLabel, CTolviDlg::kTray},           {CTolviDlg::kStaplingLabel, CTolviDlg::kStapling},
    {CTolviDlg::kCollationLabel, CTolviDlg::kCollation}, {CTolviDlg::kZoomLabel, CTolviDlg::kZoom},
    {CTolviDlg::kInputLabel, CTolviDlg::kInput},         {CTolviDlg::kSizeLabel, CTolviDlg::kSize},
    {CTolviDlg::kOrientationLabel, CTolviDlg::kOrientation}, {CTolviDlg::kWidthLabel, CTolviDlg::kWidth},
    {CTolviDlg::kHeightLabel, CTolviDlg::kHeight},
};
}  // namespace

void CTolviDlg::BuildControls() {
  auto* root = new QVBoxLayout(this);
  tab_ = new CTolviTabCtrl(kTab, this);
  root->addWidget(tab_);
  auto* grid = pageGrid_ = new QGridLayout;
  root->addLayout(grid);
  int row = 0;
  auto label = [&](int id, int col = 0) {
    auto* l = new QLabel(this);
    SetControlId(l, id);
    grid->addWidget(l, row, col);
    return l;
  };
  auto combo = [&](QComboBox* c) {
    // The lists as wide as the longest item: the window grows with the texts it is given.
    for (auto changed : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
      QObject::connect(c->model(), changed, this, [this] { EqualPageWidths(); });
    QObject::connect(c->model(), &QAbstractItemModel::dataChanged, this, [this] { EqualPageWidths(); });
    grid->addWidget(c, row++, 1, 1, 3);
    return c;
  };
  // Page 0.
  label(kQuantityLabel);
  auto* quantity = new CTolviEditBox(kQuantity, this);
  grid->addWidget(quantity, row, 1, 1, 2);
  spin_ = new QSpinBox(this);
  SetControlId(spin_, kSpin);
  spin_->setRange(1, 9999);
  spin_->setFocusPolicy(Qt::NoFocus);
  grid->addWidget(spin_, row++, 3);
  label(kTwoSidedLabel);
  combo(new CTolviComboBox(kTwoSided, this));
  label(kTrayLabel);
  combo(new CTrayComboBox(kTray, this));
  label(kStaplingLabel);
  combo(new CTolviComboBox(kStapling, this));
  label(kCollationLabel);
  combo(new CTolviComboBox(kCollation, this));
  label(kZoomLabel);
  auto* zoom = new CZoomComboBox(kZoom, this);
  zoom->setEditable(true);
  zoom->setInsertPolicy(QComboBox::NoInsert);
  // What is typed stays as typed: no item completes it.
  zoom->setCompleter(nullptr);
  zoom->setValidator(new CPercentValidator(zoom));
  SetControlId(zoom->lineEdit(), kComboEditId);
  KeepSelectionUndrawn(zoom->lineEdit());
  combo(zoom);
  // Page 1.
  label(kInputLabel);
  combo(new CTolviComboBox(kInput, this));
  label(kSizeLabel);
  combo(new CManualPlatenInputSizeComboBox(kSize, this));
  label(kOrientationLabel);
  combo(new CTolviComboBox(kOrientation, this));
  label(kCustomLabel);
  ++row;
  label(kWidthLabel);
  grid->addWidget(new CTolviEditBox(kWidth, this), row, 1);
  label(kWidthUnit, 2);
  ++row;
  label(kHeightLabel);
  grid->addWidget(new CTolviEditBox(kHeight, this), row, 1);
  label(kHeightUnit, 2);
  ++row;
  // Page 2.
  grid->addWidget(new CBoldButton(kDividers, {}, this), row++, 0, 1, 2);
  grid->addWidget(new CBoldButton(kCovers, {}, this), row++, 0, 1, 2);
  // The buttons beside the pages, each in a place of its own that it keeps while hidden, so that
  // what a state shows never changes the window's size: Start Job, Job Details and Exit take
  // turns in one place, Clear All and Resources in another.
  auto* buttons = new QGridLayout;
  root->addLayout(buttons);
  const struct {
    int id, row, column;
  } places[] = {{kStartJob, 0, 0},    {kJobDetails, 0, 0},  {kExit, 0, 0},  {kClearAll, 0, 1}, {kResources, 0, 1},
                {kDeleteJob, 0, 2},   {kConfirmTray, 1, 0}, {kPreferences, 1, 1}, {kHelp, 1, 2}};
  for (auto place : places) {
    auto* b = new CBoldButton(place.id, {}, this);
    QSizePolicy policy = b->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    b->setSizePolicy(policy);
    buttons->addWidget(b, place.row, place.column);
  }
  for (int column = 0; column < 3; ++column) buttons->setColumnStretch(column, 1);
  pane_ = new CStatusPane(App().Data(), this);
  root->addWidget(pane_);
  jobText_ = new QLabel(this);
  SetControlId(jobText_, kJobText);
  jobText_->setWordWrap(true);
  root->addWidget(jobText_);

  // Each label's mnemonic ("&") is underlined and takes the focus to its control.
  for (auto [labelId, controlId] : kLabelBuddies) {
    static_cast<QLabel*>(W(labelId))->setBuddy(W(controlId));
    W(labelId)->installEventFilter(this);
  }

  pages_[0] = {{1101, 1104, 1106, 1108, 1110, 1112, 1102, 1100, 1103, 1105, 1107, 1109, 1111}, 1101};
  for (int id = 1201; id <= 1213; ++id) pages_[1].ids.push_back(id);
  pages_[1].firstId = 1202;
  pages_[2] = {{1301, 1302}, 1301};

  // Tab order: the page controls in their order, then the buttons.
  std::vector<int> order = {kTab, 1101, 1104, 1106, 1108, 1110, 1112, 1202, 1204, 1206, 1209, 1212, 1301, 1302,
                            kStartJob, kClearAll, kJobDetails, kResources, kDeleteJob, kConfirmTray, kPreferences,
                            kExit, kHelp};
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(W(order[i - 1]), W(order[i]));
}

void CTolviDlg::EqualPageWidths() {
  constexpr int kLists[] = {kTwoSided, kTray, kStapling, kCollation, kZoom, kInput, kSize, kOrientation};
  int widest = 0;
  for (int id : kLists)
    if (QComboBox* c = Combo(id)) widest = std::max(widest, c->sizeHint().width());
  for (int id : kLists)
    if (QComboBox* c = Combo(id)) c->setMinimumWidth(widest);
  // And the labels' column as wide as the widest label of any page.
  int labels = 0;
  for (int r = 0; r < pageGrid_->rowCount(); ++r)
    if (QLayoutItem* item = pageGrid_->itemAtPosition(r, 0); item && qobject_cast<QLabel*>(item->widget()))
      labels = std::max(labels, item->widget()->sizeHint().width());
  pageGrid_->setColumnMinimumWidth(0, labels);
}

}  // namespace ui
