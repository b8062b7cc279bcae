// The main dialog's keys and fields as a user meets them: Enter presses no hidden default button,
// the edits take only what fits, and each focus move is announced once, with its own help.
#include <QClipboard>
#include <QTimer>

#include "MainDialogFixture.h"
#include "ui/About.h"

namespace uitest {
namespace {

class MainFocusTest : public MainDialogFixture {
 protected:
  // Focus announcements among the utterances: each says one control's name with its type.
  static int Announcements(const std::vector<std::string>& said) {
    return static_cast<int>(std::count_if(said.begin(), said.end(), [](const std::string& s) {
      return s.find("<silence msec='300'/>") != std::string::npos;
    }));
  }
  static bool Has(const std::vector<std::string>& said, const std::string& text) {
    return std::find(said.begin(), said.end(), text) != said.end();
  }
  std::string Help(int id) {
    std::string help;
    texts_->GetControlHelp(id, help, false);
    return help;
  }
  std::string JobStatus(const char* status) {
    return Msg(std::string("<machine-message type='job-status'>\n    <job-status status='") + status +
               "'>\n        <details jobid='7' documentid='1' quantity-completed='1' n-originals='1' "
               "tray-in-use='1' />\n    </job-status>\n</machine-message>\n");
  }
};

// Enter says how to start the job and presses nothing but a focused button; no button of the
// main dialog is its default. In the About box Enter closes it.
TEST_F(MainFocusTest, EnterOnEachPageAndInAbout) {
  Open();
  for (QPushButton* b : dlg_->findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault()) << ui::ControlId(b);
  bool dividers = false;
  dividers_ = [&](int&, int&) { return dividers = true, false; };
  for (int page : {0, 1, 2}) {
    SCOPED_TRACE(page);
    dlg_->SelectTab(page, true);
    FocusOn(page == 0 ? D::kQuantity : page == 1 ? D::kInput : D::kDividers);
    Spoken();
    Key(Qt::Key_Return);
    const auto said = Spoken();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), "<79>");
    if (page < 2) {
      EXPECT_EQ(said, std::vector<std::string>{"<79>"});
    }
    EXPECT_TRUE(dlg_->isVisible());
    for (QPushButton* b : dlg_->findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault()) << ui::ControlId(b);
  }
  EXPECT_TRUE(dividers);  // the focused Dividers button

  bool closed = false;
  std::vector<std::string> said;
  // Enter once the About box has the keyboard's focus.
  QTimer typer;
  typer.setInterval(20);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QObject::connect(&typer, &QTimer::timeout, [&] {
    auto* about = dynamic_cast<ui::CAboutDlg*>(QApplication::activeModalWidget());
    if (about != nullptr && !about->isActiveWindow() && std::chrono::steady_clock::now() > giveUp) about->reject();
    if (about == nullptr || !about->isActiveWindow()) return;
    typer.stop();
    Spoken();
    QTest::keyClick(about, Qt::Key_Return);
    closed = !about->isVisible();
    said = Spoken();
    if (!closed) about->reject();
  });
  typer.start();
  dlg_->Hooks().runAbout();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Has(said, "<79>"));
}

// Reduce/enlarge keeps what is typed; the edits refuse what they cannot hold, aloud, unchanged.
TEST_F(MainFocusTest, FieldsTakeOnlyWhatFits) {
  Open();
  QLineEdit* zoom = ComboOf(D::kZoom)->lineEdit();
  FocusOn(D::kZoom);
  zoom->selectAll();
  QTest::keyClicks(zoom, "10");
  EXPECT_EQ(ComboOf(D::kZoom)->currentText(), "10");
  const auto said = Spoken();
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[said.size() - 2], "10");
  FocusOn(D::kQuantity);  // leaving it: the smallest size is chosen
  EXPECT_EQ(ComboOf(D::kZoom)->currentIndex(), 2);
  EXPECT_TRUE(Has(Spoken(), "<6>"));

  const std::string huge(1 << 20, '9');
  const struct {
    int id;
    const char* start;
    const char* typed;  // keys, or nullptr to paste huge
    const char* refusal;
  } rows[] = {
      {D::kZoom, "150", "e30", "<116>"}, {D::kZoom, "150", "inf", "<116>"}, {D::kZoom, "150", nullptr, "<116>"},
      {D::kZoom, "", "abc", "<116>"},
      {D::kQuantity, "3", "x", "<115>"}, {D::kQuantity, "3", nullptr, "<115>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.id) + " " + (r.typed ? r.typed : "paste"));
    QLineEdit* e = r.id == D::kZoom ? zoom : EditOf(r.id);
    FocusOn(r.id);
    e->setText(r.start);
    e->end(false);
    Spoken();
    if (r.typed) {
      QTest::keyClicks(e, r.typed);
    } else {
      QApplication::clipboard()->setText(QString::fromStdString(huge));
      QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
    }
    EXPECT_EQ(e->text().toStdString(), r.start);
    const auto said = Spoken();
    EXPECT_TRUE(Has(said, r.refusal));
    // One paste is one refusal.
    if (!r.typed) {
      EXPECT_EQ(std::count(said.begin(), said.end(), r.refusal), 1);
    }
  }
  // On the original page the custom size edits likewise.
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  dlg_->UpdateControls();
  FocusOn(D::kWidth);
  EditOf(D::kWidth)->setText("8");
  EditOf(D::kWidth)->end(false);
  Spoken();
  QTest::keyClicks(EditOf(D::kWidth), "e");
  EXPECT_EQ(EditOf(D::kWidth)->text(), "8");
  EXPECT_TRUE(Has(Spoken(), "<10>"));

  // A value is spoken at a sane length, whatever the control holds.
  dlg_->SelectTab(0, true);
  FocusOn(D::kZoom);
  zoom->setText(QString::fromStdString(huge));
  Spoken();
  Key(Qt::Key_F2);
  const auto value = Spoken();
  ASSERT_FALSE(value.empty());
  EXPECT_LE(value.front().size(), ui::CTolviDialog::kMaxSpokenValue);
  zoom->setText("100%");
}

// Alt+1/2/3 from a control leave it as any focus move does: its rules run first, a value it
// refuses keeps the page and the focus (and F10 then starts nothing), a value it corrects is said
// before the new page, and the message line of a Dividers or Covers button does not stay behind.
TEST_F(MainFocusTest, PageKeysLeaveTheControlByItsRules) {
  Open();
  auto index = [](const std::vector<std::string>& said, const std::string& text) {
    return std::find(said.begin(), said.end(), text) - said.begin();
  };
  // A typed reduce/enlarge below the smallest size.
  QLineEdit* zoom = ComboOf(D::kZoom)->lineEdit();
  FocusOn(D::kZoom);
  zoom->selectAll();
  QTest::keyClicks(zoom, "10");
  Spoken();
  Key(Qt::Key_2, Qt::AltModifier);
  auto said = Spoken();
  EXPECT_EQ(dlg_->CurrentTab(), 1);
  EXPECT_EQ(ComboOf(D::kZoom)->currentIndex(), 2);
  EXPECT_EQ(dlg_->BuildCopyJob().reduceEnlarge, 2);
  ASSERT_TRUE(Has(said, "<6>")) << JoinedSpoken();
  EXPECT_LT(index(said, "<6>"), index(said, "<2501>"));

  // A custom width out of range.
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  dlg_->UpdateControls();
  FocusOn(D::kWidth);
  EditOf(D::kWidth)->setText("20");
  Spoken();
  Key(Qt::Key_1, Qt::AltModifier);
  EXPECT_TRUE(Has(Spoken(), "<10>"));
  EXPECT_EQ(dlg_->CurrentTab(), 1);
  EXPECT_EQ(Focused(), D::kWidth);
  Key(Qt::Key_F10);
  said = Spoken();
  EXPECT_TRUE(Has(said, "<10>"));
  EXPECT_FALSE(Has(said, "<1>")) << "a job went out with the refused width";
  EXPECT_EQ(dlg_->Model().m_nJobState, 0);
  EditOf(D::kWidth)->setText("11");

  // The Dividers button's description leaves with it.
  Key(Qt::Key_3, Qt::AltModifier);
  ASSERT_EQ(dlg_->CurrentTab(), 2);
  FocusOn(D::kDividers);
  EXPECT_NE(dlg_->Pane().RowText(ui::CStatusPane::kMessageRow).find("<2925"), std::string::npos);
  Key(Qt::Key_1, Qt::AltModifier);
  EXPECT_EQ(dlg_->CurrentTab(), 0);
  EXPECT_EQ(dlg_->Pane().RowText(ui::CStatusPane::kMessageRow), "");
  // F9 from there too.
  Key(Qt::Key_3, Qt::AltModifier);
  FocusOn(D::kCovers);
  EXPECT_NE(dlg_->Pane().RowText(ui::CStatusPane::kMessageRow).find("<2910"), std::string::npos);
  Key(Qt::Key_F9);
  EXPECT_EQ(dlg_->CurrentTab(), 0);
  EXPECT_EQ(dlg_->Pane().RowText(ui::CStatusPane::kMessageRow), "");
}

// The end of a job (completed, deleted, refused) on another page announces one control, once.
TEST_F(MainFocusTest, JobEndAnnouncesOneControlOnce) {
  Open();
  const struct {
    int page;
    std::string message;
  } rows[] = {
      {1, JobStatus("completed")},
      {2, JobStatus("completed")},
      {2, JobStatus("cancelled")},
      {2, Msg("<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='7' jve='2' "
              "/>\n    </job-validation>\n</machine-message>\n")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.page) + " " + r.message);
    SetState(5, false, 0);
    dlg_->SelectTab(r.page, true);
    SetState(5, false, 4);
    FocusOn(D::kJobDetails);
    Spoken();
    dlg_->Model().ProcessReceivedData(r.message);
    QApplication::processEvents();
    EXPECT_EQ(Announcements(Spoken()), 1);
  }
}

// Focus moved by the dialog after Covers OK, after not-responding and onto a disabled control:
// each announcement has its own control's help, and only once.
TEST_F(MainFocusTest, FocusAnnouncementsCarryTheirOwnHelp) {
  Open();
  options_->m_bVerboseHelp = true;
  dlg_->SelectTab(2, true);
  FocusOn(D::kCovers);
  // A real dialog leaves the focus nowhere in the main window until it is active again.
  covers_ = [](int& m, int& i, int& t) {
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
    m = 1, i = 0, t = 1;
    return true;
  };
  Spoken();
  static_cast<QPushButton*>(Ctl(D::kCovers))->click();
  EXPECT_TRUE(Has(Spoken(), Help(D::kCovers)));

  // The copier is gone: Exit is announced once, with its help.
  dlg_->SelectTab(0, true);
  FocusOn(D::kQuantity);
  Spoken();
  dlg_->Model().ProcessReceivedData(Msg("<machine-message type='machine-status'>\n    <machine-status "
                                        "status='not-responding' />\n</machine-message>\n"));
  QApplication::processEvents();
  const auto said = Spoken();
  EXPECT_EQ(Focused(), D::kExit);
  EXPECT_EQ(Announcements(said), 1);
  EXPECT_TRUE(Has(said, Help(D::kExit)));

  // A disabled control cannot take the focus: nothing is said of it or of another.
  SetState(5, false, 4);
  FocusOn(D::kJobDetails);
  Spoken();
  dlg_->SetFocusTo(D::kQuantity, false);
  EXPECT_TRUE(Spoken().empty());
  EXPECT_EQ(Focused(), D::kJobDetails);
}

// Starting says no page name; the mnemonic of a focused edit selects its text, so that what is
// typed next replaces it, and so does a move of the focus by the dialog.
TEST_F(MainFocusTest, StartAndSelectedEditText) {
  ui::CMainDialogHooks hooks;
  dlg_ = std::make_unique<D>(*tolvi_, hooks);
  dlg_->OnInitDialog();
  dlg_->show();
  QApplication::processEvents();
  const auto said = Spoken();
  EXPECT_FALSE(Has(said, "<2500>"));
  EXPECT_TRUE(Has(said, "<2>"));
  MakeUsable();
  FocusOn(D::kQuantity);
  EditOf(D::kQuantity)->deselect();
  EditOf(D::kQuantity)->end(false);
  Key(Qt::Key_Q, Qt::AltModifier);
  QApplication::processEvents();
  QTest::keyClicks(EditOf(D::kQuantity), "3");
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "3");
  // Keys typed ahead, taken before the dialog's queued work runs (a busy PC): all land.
  Key(Qt::Key_Q, Qt::AltModifier);
  QTest::keyClicks(EditOf(D::kQuantity), "20");
  QApplication::processEvents();
  QTest::keyClicks(EditOf(D::kQuantity), "0");
  EXPECT_EQ(EditOf(D::kQuantity)->text().toStdString(), "200");

  FocusOn(D::kStartJob);
  EditOf(D::kQuantity)->deselect();
  dlg_->SetFocusTo(D::kQuantity, false);
  QTest::keyClicks(EditOf(D::kQuantity), "4");
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "4");
}

// Esc gives an edit back the text and selection it had when the focus arrived, whichever way it
// arrived: moved there by the dialog too, or by Alt and its letter while it has the keys already.
// The value comes back selected whole, so that the next digit replaces it.
TEST_F(MainFocusTest, EscGivesBackTheArrivalsSelectionWhereverTheFocusCameFrom) {
  const struct {
    const char* way;
    int id;
    std::function<void()> arrive;
  } rows[] = {
      {"Shift+Tab", D::kQuantity,
       [&] {
         Open();
         FocusOn(D::kTwoSided);
         Key(Qt::Key_Tab, Qt::ShiftModifier);
       }},
      {"the copier ready", D::kQuantity,
       [&] {
         Open(false);
         MakeUsable();
       }},
      {"a job's end", D::kQuantity,
       [&] {
         Open();
         SetState(5, false, 4);
         FocusOn(D::kJobDetails);
         dlg_->Model().ProcessReceivedData(JobStatus("completed"));
         QApplication::processEvents();
       }},
      {"Alt+2 then Alt+1", D::kQuantity,
       [&] {
         Open();
         FocusOn(D::kQuantity);
         Key(Qt::Key_2, Qt::AltModifier);
         Key(Qt::Key_1, Qt::AltModifier);
       }},
      {"Alt+Q from another control", D::kQuantity,
       [&] {
         Open();
         FocusOn(D::kTwoSided);
         Key(Qt::Key_Q, Qt::AltModifier);
       }},
      {"Alt+Q while Quantity has the keys", D::kQuantity,
       [&] {
         Open();
         FocusOn(D::kQuantity);
         QTest::keyClicks(EditOf(D::kQuantity), "7");
         EditOf(D::kQuantity)->end(false);
         Key(Qt::Key_Q, Qt::AltModifier);
       }},
      {"Alt+R from another control", D::kZoom,
       [&] {
         Open();
         FocusOn(D::kTwoSided);
         Key(Qt::Key_R, Qt::AltModifier);
       }},
      {"Alt+R while Reduce/Enlarge has the keys", D::kZoom,
       [&] {
         Open();
         FocusOn(D::kZoom);
         QTest::keyClicks(ComboOf(D::kZoom)->lineEdit(), "50");
         ComboOf(D::kZoom)->lineEdit()->end(false);
         Key(Qt::Key_R, Qt::AltModifier);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.way);
    dlg_.reset();
    r.arrive();
    QApplication::processEvents();
    ASSERT_EQ(Focused(), r.id);
    QLineEdit* edit = r.id == D::kZoom ? ComboOf(D::kZoom)->lineEdit() : EditOf(r.id);
    const QString arrived = edit->text();
    ASSERT_FALSE(arrived.isEmpty());
    EXPECT_EQ(edit->selectedText(), arrived);
    QTest::keyClicks(edit, "3");
    EXPECT_EQ(edit->text(), "3");
    Key(Qt::Key_Escape);
    EXPECT_EQ(edit->text(), arrived);
    EXPECT_EQ(edit->selectedText(), arrived);
    QTest::keyClicks(edit, "3");
    EXPECT_EQ(edit->text(), "3");
  }
}

// A size refused as the user leaves its edit keeps the keys there: that is no new arrival, and Esc
// still gives back the value the edit had when the user came, selected whole.
TEST_F(MainFocusTest, EscAfterARefusedLeaveGivesBackTheArrival) {
  Open();
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  dlg_->UpdateControls();
  QLineEdit* width = EditOf(D::kWidth);
  width->setText("8.5");
  FocusOn(D::kWidth);
  ASSERT_EQ(width->selectedText(), "8.5");
  QTest::keyClicks(width, "20");
  Key(Qt::Key_Tab);
  ASSERT_EQ(Focused(), D::kWidth);
  ASSERT_EQ(width->text(), "20");
  Key(Qt::Key_Escape);
  EXPECT_EQ(width->text(), "8.5");
  EXPECT_EQ(width->selectedText(), "8.5");
}

}  // namespace
}  // namespace uitest
