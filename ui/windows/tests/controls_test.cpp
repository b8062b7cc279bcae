// The control classes: Esc gives back the focus-time value, default items, the tab bar's speech,
// and the text helpers.
#include "WindowsFixture.h"

namespace uitest {
namespace {

// Drives single controls inside a TestDialog and reads back three things: the control's value,
// what was spoken, and the calls the dialog recorded. Open builds the dialog for a template
// number, and Focus and Key then act as the user would. Speech and recorded calls pile up, so a
// test empties them just before the step it checks. The last test needs no dialog and calls the
// text helpers directly.
class ControlsTest : public WindowsFixture {};

TEST_F(ControlsTest, ListEscBringsBackTheFocusTimeItemOnce) {
  TestDialog* d = Open(130);
  d->list->setCurrentIndex(2);
  // Focus goes to the edit field first so that the list really gains it next, with item 2 as the
  // value to come back to. Choosing item 4 and pressing Esc then returns to 2, which is spoken as
  // Tray 3.
  Focus(d->edit);
  Focus(d->list);
  d->list->setCurrentIndex(4);
  d->calls.clear();
  SpokenWithValues();
  Key(Qt::Key_Escape);
  EXPECT_EQ(d->list->currentIndex(), 2);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"Tray 3 | 4 40 3 0"}));
  EXPECT_EQ(d->calls, (std::vector<std::string>{"UpdateControls"}));
  Key(Qt::Key_Escape);
  EXPECT_EQ(d->list->currentIndex(), 2);
  EXPECT_TRUE(Spoken().empty());
  // Still the one call from the first Esc: with nothing left to restore, the second neither speaks
  // nor updates the controls.
  EXPECT_EQ(d->calls.size(), 1u);
}

TEST_F(ControlsTest, ZoomEscBringsBackTheFocusTimeText) {
  TestDialog* d = Open(102);
  d->zoom->setCurrentIndex(0);
  Focus(d->zoom);
  // Selecting the text lets the typed 150 replace 100% and not extend it.
  d->zoom->lineEdit()->selectAll();
  QTest::keyClicks(QApplication::focusWidget(), "150");
  ASSERT_EQ(d->zoom->currentText(), "150");
  SpokenWithValues();
  Key(Qt::Key_Escape);
  EXPECT_EQ(d->zoom->currentText(), "100%");
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"100%"}));
  // A typed value at focus time comes back as typed.
  d->zoom->setEditText("137");
  // Leaving and coming back makes 137 the new focus-time text in place of 100%, so Esc has to
  // restore text and not a list position.
  Focus(d->edit);
  Focus(d->zoom);
  d->zoom->setCurrentIndex(1);
  Key(Qt::Key_Escape);
  EXPECT_EQ(d->zoom->currentText(), "137");
}

TEST_F(ControlsTest, EditEscRestoresAndReportsAsTyped) {
  TestDialog* d = Open(102);
  Focus(d->edit);
  d->calls.clear();
  Key(Qt::Key_Escape);  // unchanged: kept, nothing reported
  EXPECT_EQ(d->edit->text(), "1");
  EXPECT_TRUE(d->calls.empty());
  QTest::keyClicks(d->edit, "25");
  d->calls.clear();
  Key(Qt::Key_Escape);
  EXPECT_EQ(d->edit->text(), "1");
  // The restored value is reported like typed input, once, so the dialog follows the edit back to
  // 1.
  EXPECT_EQ(d->calls, (std::vector<std::string>{"edited 1"}));
}

TEST_F(ControlsTest, DefaultItems) {
  struct Row {
    int kind;  // 0 plain, 1 zoom, 2 original size
    int items;
    int expected;
  };
  for (const Row& r : std::vector<Row>{{0, 0, -1}, {0, 1, 0}, {1, 1, -1}, {1, 3, 0}, {2, 1, -1}, {2, 3, 1}}) {
    std::unique_ptr<ui::CTolviComboBox> c;
    if (r.kind == 0) c = std::make_unique<ui::CTolviComboBox>(1);
    if (r.kind == 1) c = std::make_unique<ui::CZoomComboBox>(1);
    if (r.kind == 2) c = std::make_unique<ui::CManualPlatenInputSizeComboBox>(1);
    for (int i = 0; i < r.items; ++i) c->addItem(QString::number(i));
    // Starting on the last item makes SelectDefault move in the larger lists: with three items the
    // original size list goes from 2 to 1 and the zoom list from 2 to 0. With one item both of
    // these drop to no selection, while the plain list keeps its item.
    c->setCurrentIndex(r.items - 1);
    c->SelectDefault();
    EXPECT_EQ(c->currentIndex(), r.expected) << r.kind << " " << r.items;
  }
}

TEST_F(ControlsTest, TabNameAndValueInfo) {
  const std::string alt = "<EMPH><PRON SYM='aa l t' >Alt-</PRON><SPELL>";
  TestDialog* d = Open(102);
  const std::vector<std::pair<int, std::string>> rows = {
      {0, alt + "1</SPELL></EMPH><silence msec='500'/>Basic"},
      {1, alt + "2</SPELL></EMPH><silence msec='500'/>Finishing"},
      {2, alt + "v</SPELL></EMPH><silence msec='500'/>Advanced"},
  };
  for (auto& [page, text] : rows) {
    d->tab->setCurrentIndex(page);
    // Emptied after the page change, so that only SpeakTabName is heard below.
    SpokenWithValues();
    d->tab->SpeakTabName();
    EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{text + " | 4 40 3 0"}));
  }
  d->tab->setCurrentIndex(1);
  d->tab->SpeakTabValueInfo();
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"finishing page | 4 40 3 30"}));
}

TEST_F(ControlsTest, TabFocusSpeaksOnlyWhenConnected) {
  TestDialog* d = Open(102);
  SpokenWithValues();
  model_->m_nConnectionState = 3;
  Focus(d->tab);
  EXPECT_TRUE(Spoken().empty());
  // The keys must leave the tab bar, or the next Focus would be no change and prove nothing about
  // state 5.
  Focus(d->list);
  SpokenWithValues();
  model_->m_nConnectionState = 5;
  options_->m_bVerboseHelp = false;
  Focus(d->tab);
  auto spoken = Spoken();
  ASSERT_EQ(spoken.size(), 2u);
  // A search limited to position 0 is a test for the beginning, so the rest of the first utterance
  // may vary.
  EXPECT_EQ(spoken[0].rfind("tab<silence msec='300'/>Pages", 0), 0u);
}

TEST(TextHelpers, StripXmlAndParentheses) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"Copy <EMPH>two</EMPH> sets", "Copy two sets"},
      {"<silence msec='500'/>Ready", "Ready"},
      {"Paper & toner", "Paper & toner"},  // not well-formed: unchanged
      {"a <b>unclosed", "a <b>unclosed"},
  };
  // The pair is copied because CStripXML changes its argument in place and the table is const.
  for (auto [in, out] : strip) {
    ui::CStripXML(in);
    EXPECT_EQ(in, out);
  }
  std::string size = "(A4 Landscape)";
  ui::RemoveParentheses(size);
  EXPECT_EQ(size, "A4 Landscape");
}

}  // namespace
}  // namespace uitest
