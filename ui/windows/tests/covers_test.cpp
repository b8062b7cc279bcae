// The Covers dialogs and the Transparency Dividers dialog: which lists show for which choice,
// the preferred tray, the paper checks, what OK stores, Default, and the trays' refill after a
// status change.
#include "OptionFixture.h"
#include "ui/CopyJob.h"
#include "ui/Covers.h"
#include "ui/TolviDlg.h"
#include "ui/TransparencyDividers.h"

namespace uitest {
namespace {

// Opens the covers and dividers dialogs with given choices, works them by keys and button presses,
// and compares lists, stored results and speech. Choice 1702 decides which lists show: 1704 and
// 1706 hold images and tray in the single form, 1053 and 1054 the front pair and 1055 and 1056 the
// back pair in the front/back form. OK is 1707, Cancel 1708 and Default 1709. A tray given as -1
// means none was chosen yet, and the preferred one is then selected. Trays and paper are read from
// the shared application object, so tests change them before opening a dialog.
class CoversTest : public OptionFixture {
 protected:
  void SetUp() override {
    OptionFixture::SetUp();
    // Tray 1 plain paper; tray 2 plain with the lowest priority value (the preferred tray);
    // tray 5 (the bypass tray) plain.
    SetTray(1, 216, 279, 0, 0, 3);
    // The priority values are 3, 1 and 4, so the preferred tray 2 is not the first list item and
    // cannot be mistaken for it.
    SetTray(2, 216, 279, 0, 0, 1);
    SetTray(5, 216, 279, 0, 0, 4);
  }
  ui::CStatusMap Row(int tray) { return ui::CStatusMap{7, 501, 0, 1, 0, 0, 0, ui::kStatusBlocksTray, tray}; }
  // Returns the tray numbers behind the items in list order, so a comparison checks the order as
  // well as the content.
  std::vector<int> TrayData(ui::CTolviDialog* d, int id) {
    std::vector<int> v;
    for (int i = 0; i < Combo(d, id)->count(); ++i) v.push_back(Combo(d, id)->itemData(i).toInt());
    return v;
  }
};

TEST_F(CoversTest, ListsShownFollowTheCoversChoice) {
  struct Row {
    bool frontBack;
    int covers;
    std::vector<int> walk;
  };
  // Each walk starts from 1702 and ends there again, so it covers the whole round and a list that
  // should be hidden would turn up in it. In the front/back form 1 shows the front pair, 2 the
  // back pair and 3 both; in the single form the rows with covers show its one pair.
  const std::vector<Row> rows = {
      {false, 0, {1707, 1708, 1709, 1702}},
      {false, 1, {1704, 1706, 1707, 1708, 1709, 1702}},
      {false, 3, {1704, 1706, 1707, 1708, 1709, 1702}},
      {true, 0, {1707, 1708, 1709, 1702}},
      {true, 1, {1053, 1054, 1707, 1708, 1709, 1702}},
      {true, 2, {1055, 1056, 1707, 1708, 1709, 1702}},
      {true, 3, {1053, 1054, 1055, 1056, 1707, 1708, 1709, 1702}},
  };
  for (const Row& r : rows) {
    ui::CTolviDialog* d = r.frontBack ? static_cast<ui::CTolviDialog*>(Show<ui::CCovers2Dlg>(r.covers, 0, -1, 0, -1))
                                      : Show<ui::CCoversDlg>(r.covers, 0, -1);
    EXPECT_EQ(tolvi_->m_nCurrentTemplateId, r.frontBack ? 146 : 130);
    EXPECT_EQ(d->GetFocusedCtrlID(), 1702);
    EXPECT_EQ(Walk(static_cast<int>(r.walk.size())), r.walk) << r.frontBack << r.covers;
  }
  // The user's choice shows the lists at once and is spoken; their labels come and go with them.
  auto* d = Show<ui::CCoversDlg>(0, 0, -1);
  EXPECT_EQ(d->windowTitle(), "Covers");
  EXPECT_FALSE(d->Control(1703)->isVisible());
  Spoken();
  // Down moves the choice from 0 to 1, which brings up 1704 with its label 1703. Up goes back to 0
  // and hides the tray list 1706 and its label 1705 too.
  Key(Qt::Key_Down);
  EXPECT_TRUE(d->Control(1704)->isVisible());
  EXPECT_TRUE(d->Control(1703)->isVisible());
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Front cover"}));
  Key(Qt::Key_Up);
  EXPECT_FALSE(d->Control(1706)->isVisible());
  EXPECT_FALSE(d->Control(1705)->isVisible());
}

TEST_F(CoversTest, PreferredTrayAndWhatOkStores) {
  auto* d = Show<ui::CCoversDlg>(1, 2, -1);
  EXPECT_EQ(TrayData(d, 1706), (std::vector<int>{1, 2, 5}));  // every present tray, no Auto
  EXPECT_EQ(Combo(d, 1706)->currentData().toInt(), 2);
  Combo(d, 1702)->setCurrentIndex(3);
  Combo(d, 1704)->setCurrentIndex(1);
  // Position 2 in the list of trays 1, 2 and 5 is tray 5, which is the number OK must store, not
  // the position.
  Combo(d, 1706)->setCurrentIndex(2);
  SpokenWithValues();
  Press(d, 1707);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<62> | 3 60 2 0"}));
  EXPECT_EQ(d->m_nCovers, 3);
  EXPECT_EQ(d->Images(), 1);
  EXPECT_EQ(d->Tray(), 5);
  // Closing has to clear this pointer, or it would go on naming a dialog that is done.
  EXPECT_EQ(tolvi_->m_pCurrentDialog, nullptr);
  // No tray present: nothing selected, OK stores -1; a given tray is selected by its number.
  for (auto& t : app_.m_trays) t.id = -1;
  d = Show<ui::CCoversDlg>(0, 0, -1);
  EXPECT_EQ(Combo(d, 1706)->currentIndex(), -1);
  Press(d, 1707);
  EXPECT_EQ(d->Tray(), -1);
  SetTray(1, 216, 279, 0, 0, 3);
  SetTray(2, 216, 279, 0, 0, 1);
  // The front pair is given image 1 and tray 1, the back pair image 4 and no tray. Tray 5 is still
  // absent, so the back list falls to tray 2, which has the lower priority value of the two.
  auto* two = Show<ui::CCovers2Dlg>(3, 1, 1, 4, -1);
  EXPECT_EQ(Combo(two, 1054)->currentData().toInt(), 1);
  EXPECT_EQ(Combo(two, 1056)->currentData().toInt(), 2);
  EXPECT_EQ(Combo(two, 1055)->currentIndex(), 4);
  Spoken();
  Press(two, 1708);
  EXPECT_EQ(two->result(), QDialog::Rejected);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<62>"}));
  // The back list shows tray 2 by now, but that selection reaches m_pairs only through OK.
  EXPECT_EQ(two->m_pairs[1].tray, -1);  // Cancel keeps the choices as given
}

TEST_F(CoversTest, PreferredTrayIsTheLowestPriorityValue) {
  struct Row {
    std::vector<std::pair<int, int>> trays;  // tray, priority
    int preferred;
  };
  // With equal priorities the lower tray number wins, as 2 does over 5. Tray 0 is a valid answer,
  // so an empty table has to give -1.
  const std::vector<Row> rows = {
      {{{2, 3}, {5, 3}}, 2}, {{{2, 3}, {5, 1}}, 5}, {{{0, 0}, {9, 0}}, 0}, {{}, -1},
  };
  for (const Row& r : rows) {
    ui::CTrayTable table;
    for (auto [t, p] : r.trays) table[t] = ui::CTray{t, 216, 279, 0, 0, p, 0, 0, 0};
    EXPECT_EQ(ui::GetPreferredTray(table), r.preferred);
  }
}

TEST_F(CoversTest, OkChecksOnlyTheTraysTheChoiceUses) {
  struct Row {
    bool frontBack;
    int covers;
    int frontType, backType;  // paper types of trays 1 (front or single) and 2 (back)
    bool refused;
  };
  // Paper types 3 and 6 are refused here, 0 and 4 accepted. Type 3 in the back tray passes with
  // covers 1, which uses the front alone, and is refused with covers 3, which uses both.
  const std::vector<Row> rows = {
      {false, 0, 3, 0, false},  // no covers: the hidden tray's paper does not matter
      {false, 1, 3, 0, true},   {false, 2, 6, 0, true},   {false, 1, 4, 0, false},
      {true, 2, 3, 0, false},   // back only: the hidden front tray's paper does not matter
      {true, 2, 0, 6, true},    {true, 1, 6, 0, true},    {true, 1, 0, 3, false},
      {true, 3, 0, 3, true},    {true, 0, 3, 3, false},
  };
  for (const Row& r : rows) {
    app_.m_trays[1].paperType = r.frontType;
    app_.m_trays[2].paperType = r.backType;
    // Tray 1 is always the front or single one and tray 2 the back one, matching the two type
    // columns. The cast gives both branches the common base type that the conditional needs.
    ui::CCoversDialogBase* d = r.frontBack ? static_cast<ui::CCoversDialogBase*>(Show<ui::CCovers2Dlg>(r.covers, 0, 1, 0, 2))
                                           : Show<ui::CCoversDlg>(r.covers, 0, 1);
    SpokenWithValues();
    Press(d, 1707);
    // A refused OK leaves the dialog open, so being visible is the sign of refusal.
    EXPECT_EQ(d->isVisible(), r.refused) << r.frontBack << r.covers << r.frontType << r.backType;
    auto said = SpokenWithValues();
    ASSERT_EQ(said.size(), 1u);
    if (r.refused) {
      std::string name;
      // In the refused rows one of the two types is 0 and the other is the one at fault, so the
      // name is taken from the one that is not 0. A new refused row with both types set would
      // expect the front type's name.
      ui::GetPaperTypeName(app_, r.frontType == 0 ? r.backType : r.frontType, name, true, true);
      EXPECT_EQ(said[0], "<94 " + name + "> | 3 60 1 10");
    } else {
      EXPECT_EQ(said[0], "<62> | 3 60 2 0");
      EXPECT_EQ(d->m_nCovers, r.covers);
    }
  }
}

TEST_F(CoversTest, ImagesOnPaperThatCannotBeImagedBecomeBlank) {
  struct Row {
    int covers, images, type;
    bool reset;
  };
  // Images 2 and 3 fall back to item 1 on paper types 4, 14 and 45. Item 1 itself is left alone on
  // type 4, and types 0 and 41 keep item 2.
  const std::vector<Row> rows = {
      {1, 2, 4, true}, {3, 3, 14, true}, {1, 2, 45, true}, {1, 1, 4, false}, {1, 2, 0, false}, {1, 2, 41, false},
  };
  for (const Row& r : rows) {
    app_.m_trays[2].paperType = r.type;
    auto* d = Show<ui::CCoversDlg>(r.covers, r.images, 2);
    // The check runs when the keys leave the list, so focus has to be on it before Tab is pressed.
    FocusOn(d, 1704);
    SpokenWithValues();
    Key(Qt::Key_Tab);  // leaving the images list
    EXPECT_EQ(Combo(d, 1704)->currentIndex(), r.reset ? 1 : r.images) << r.type;
    auto said = SpokenWithValues();
    std::string name;
    ui::GetPaperTypeName(app_, r.type, name, true, true);
    const std::string warning = "<28 " + name + " " + name + "> | 3 60 1 10";
    // The warning must come ahead of what the next control says, so only the first utterance
    // counts. The empty case is tested first because said[0] would not exist.
    EXPECT_EQ(!said.empty() && said[0] == warning, r.reset) << r.type << " " << (said.empty() ? "" : said[0]);
  }
  // Both pairs of the front/back form are checked, front first.
  app_.m_trays[1].paperType = 4;
  app_.m_trays[2].paperType = 6;
  // Leaving the back tray list 1056 sets off the check too, not just leaving an images list. Front
  // item 2 on type 4 and back item 3 on type 6 both fall to item 1.
  auto* d = Show<ui::CCovers2Dlg>(3, 2, 1, 3, 2);
  FocusOn(d, 1056);
  SpokenWithValues();
  Key(Qt::Key_Tab);
  EXPECT_EQ(Combo(d, 1053)->currentIndex(), 1);
  EXPECT_EQ(Combo(d, 1055)->currentIndex(), 1);
  auto said = SpokenWithValues();
  // At least two, as the control that gets the keys may speak after both warnings.
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("<28 ", 0), 0u);
  EXPECT_EQ(said[1].rfind("<28 ", 0), 0u);
}

TEST_F(CoversTest, DefaultAndStatusChanges) {
  auto* d = Show<ui::CCoversDlg>(2, 3, 5);
  SpokenWithValues();
  // Default sets covers and images back to 0 and the tray from 5 to the preferred 2. The tray list
  // keeps that selection although covers 0 hides it.
  Press(d, 1709);
  EXPECT_EQ(Combo(d, 1702)->currentIndex(), 0);
  EXPECT_EQ(Combo(d, 1704)->currentIndex(), 0);
  EXPECT_EQ(Combo(d, 1706)->currentData().toInt(), 2);
  EXPECT_FALSE(d->Control(1706)->isVisible());
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<55> | 4 40 3 10"}));
  // A change for tray 0 leaves the list; one for tray 1 adds Auto and keeps the selection.
  Combo(d, 1706)->setCurrentIndex(2);
  d->OnStatusChange(Row(0), true);
  EXPECT_EQ(TrayData(d, 1706), (std::vector<int>{1, 2, 5}));
  d->OnStatusChange(Row(1), true);
  EXPECT_EQ(TrayData(d, 1706), (std::vector<int>{ui::kAutoTray, 1, 2, 5}));
  // Tray 5 moves from position 2 to 3 when Auto is put in front, so the selection has to be kept
  // by tray number and not by position.
  EXPECT_EQ(Combo(d, 1706)->currentData().toInt(), 5);
  EXPECT_TRUE(Spoken().empty());
  auto* two = Show<ui::CCovers2Dlg>(3, 0, -1, 0, -1);
  // One status change refills both tray lists of the front/back form, here with false as the
  // second argument.
  two->OnStatusChange(Row(2), false);
  EXPECT_EQ(TrayData(two, 1054), (std::vector<int>{ui::kAutoTray, 1, 2, 5}));
  EXPECT_EQ(TrayData(two, 1056), (std::vector<int>{ui::kAutoTray, 1, 2, 5}));
}

TEST_F(CoversTest, TrayAndImagesSpeech) {
  // The back images without value help (ahead of the shipped section).
  const std::string ini = ReadFile(texts_->GetIniPath());
  // The file was read above because opening it with trunc empties it. The temporary stream closes
  // at the end of this statement, so the new text is on disk before a dialog is opened.
  std::ofstream(texts_->GetIniPath(), std::ios::trunc)
      << "[Str01055]\nName=&Back images\nType=list\nBrief=b\nVerbose=v\nShortcut=Alt B, back images.\n" << ini;
  options_->m_bValueInfo = true;
  options_->m_bVerboseHelp = true;
  auto* d = Show<ui::CCoversDlg>(1, 1, 2);
  std::string value, description;
  // The expected wording is built by the same helpers from tray 2, so the test checks which parts
  // are spoken and in what order, not how a tray is described.
  ui::GetTrayValueText(app_, 2, value);
  ui::GetTrayDescription(app_, 2, description, 0);
  texts_->TranslateParenthesized(value);
  texts_->TranslateParenthesized(description);
  Spoken();
  FocusOn(d, 1706);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{Alt("t", "Covers tray"), value, description, "The tray of the covers."}));
  // A tray with a flag: no value information, and the verbose help.
  app_.m_trays[2].flags = ui::kTrayBlocked;
  // Fetched again because the flag just set may change the value text.
  ui::GetTrayValueText(app_, 2, value);
  texts_->TranslateParenthesized(value);
  // Focus leaves the tray list so that coming back makes it speak afresh with the flag set.
  FocusOn(d, 1704);
  Spoken();
  FocusOn(d, 1706);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{Alt("t", "Covers tray"), value, "The tray the covers are taken from."}));
  // The images list's information; the covers sentence after it only for a value without help of
  // its own (here the back images: their shipped help is left out), so that how a cover is printed
  // is said once.
  struct Row {
    bool frontBack;
    int covers, images, list;
    std::string help;   // the value's help, "" when it has none
    std::string extra;  // "" when none follows
  };
  const std::vector<Row> rows = {
      {false, 1, 1, 1704, "The covers are printed on one side.", ""},
      {false, 3, 2, 1704, "The covers are printed on both sides.", ""},
      {false, 1, 0, 1704, "The covers stay blank.", ""},
      {true, 1, 1, 1053, "The front cover is printed on side one.", ""},
      {true, 3, 4, 1053, "The front cover is printed on both sides.", ""},
      {true, 2, 3, 1055, "", "<2912>"},
      {true, 3, 5, 1055, "", "<2915>"},
      {true, 3, 0, 1055, "", ""},
  };
  for (const Row& r : rows) {
    ui::CTolviDialog* dlg = r.frontBack ? static_cast<ui::CTolviDialog*>(Show<ui::CCovers2Dlg>(r.covers, r.images, 1, r.images, 1))
                                        : Show<ui::CCoversDlg>(r.covers, r.images, 1);
    FocusOn(dlg, r.list);
    Spoken();
    // F5 asks for the information of the focused list without moving the keys, so nothing but that
    // information is expected.
    Key(Qt::Key_F5);
    auto said = Spoken();
    SCOPED_TRACE(::testing::Message() << r.frontBack << r.covers << r.images);
    ASSERT_FALSE(said.empty());
    if (!r.help.empty()) {
      EXPECT_EQ(said.front(), r.help);
    }
    EXPECT_EQ(r.extra.empty() ? std::string() : said.back(), r.extra);
    // Together with the check above, this rules out a cover being described twice: with an own
    // help the one utterance is that help. For image 5 in the back list two are expected, the
    // second being <2915>.
    EXPECT_EQ(said.size(), r.extra.empty() ? 1u : 2u);
  }
}

TEST_F(CoversTest, KeysSpeakSectionsAndControls) {
  auto* d = Show<ui::CCovers2Dlg>(1, 0, -1, 0, -1);
  Spoken();
  Key(Qt::Key_F6);
  std::string value;
  // No tray was given, so the list stands on the preferred tray 2 and its text is the one
  // expected.
  ui::GetTrayValueText(app_, 2, value);
  texts_->TranslateParenthesized(value);
  // Hidden lists are left out.
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Covers", "Front cover", "Front images", "Blank",
                                                "Front covers tray", value}));
  Key(Qt::Key_F7);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"The shortcuts of this window:", "Alt V, covers.",
                                                "Alt I, front images.", "Alt T, front covers tray.", "Alt C, cancel.",
                                                "Alt F, default."}));
  Key(Qt::Key_F1);
  // Only the number of utterances is fixed for F1. The check after it shows that none of the three
  // keys moved the focus away from 1702.
  EXPECT_EQ(Spoken().size(), 3u);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1702);
}

// Each images item says what the job request sends for it, in the list and in the speech.
TEST_F(CoversTest, WhatIsHeardIsWhatIsSent) {
  struct Row {
    bool frontBack;
    int image;
    const char* sent;
  };
  const std::vector<Row> rows = {
      {false, 0, "image='none'"},          {false, 1, "image='1-side'"},
      {false, 2, "image='2-sides'"},       {false, 3, "image='2-sides-rotate'"},
      {true, 0, "front-image='none'"},     {true, 1, "front-image='side-1'"},
      {true, 2, "front-image='side-2'"},   {true, 3, "front-image='side-2-rotate'"},
      {true, 4, "front-image='2-sides'"},  {true, 5, "front-image='2-sides-rotate'"},
  };
  // Ties each value of the request to the words a user should hear. Both forms share the entries
  // for none and the two-sided values, so their wording cannot drift apart.
  const std::vector<std::pair<std::string, std::string>> meaning = {
      {"none", "blank"},
      {"1-side", "printed on one side"},
      {"side-1", "printed on side one"},
      {"side-2", "printed on side two"},
      {"side-2-rotate", "printed on side two, turned"},
      {"2-sides", "printed on both sides"},
      {"2-sides-rotate", "printed on both sides, side two turned"},
  };
  // The description is taken from the shipped texts and not from the fixture's own, since the
  // wording users get is what has to match.
  ui::CTexts shipped(ShippedIni(), std::make_shared<ui::CLanguageStrings>(texts_->Language()));
  for (const Row& r : rows) {
    ui::CCopyJob job;
    job.coversMode = 1;
    job.separateCovers = r.frontBack;
    (r.frontBack ? job.frontImage : job.coversImage) = r.image;
    const std::string request = ui::CopyJobRequest(job);
    EXPECT_NE(request.find(r.sent), std::string::npos) << request;
    std::string value = r.sent;
    // Cuts the bare value out of the attribute: image='1-side' becomes 1-side' after the opening
    // quote, and dropping the last character leaves 1-side.
    value = value.substr(value.find('\'') + 1);
    value.pop_back();
    std::string expected;
    for (const auto& [v, words] : meaning)
      if (v == value) expected = words;
    // Stops a new row whose value has no entry in the meaning table, before an empty text is
    // compared.
    ASSERT_FALSE(expected.empty()) << value;
    // The list item, as shown and as a screen reader reads it.
    auto* d = r.frontBack ? static_cast<ui::CTolviDialog*>(Show<ui::CCovers2Dlg>(1, r.image, -1, 0, -1))
                          : Show<ui::CCoversDlg>(1, r.image, -1);
    // List items start with a capital letter and the meaning table does not, so both are compared
    // in lower case.
    QString shown = Combo(d, r.frontBack ? 1053 : 1704)->currentText().toLower();
    EXPECT_EQ(shown.toStdString(), expected) << r.sent;
    // The main dialog's description.
    const int id = r.frontBack ? ui::CTolviDlg::CoverImageTextId(r.image) : 2906 + r.image;
    // The single form's texts follow each other from 2906, so image 3 reads 2909. The front/back
    // form gets its number from CoverImageTextId.
    EXPECT_EQ(shipped.IniString(id), expected) << r.sent;
  }
}

class DividersTest : public CoversTest {};

TEST_F(DividersTest, ChoicesTraysAndTheMissingImagedItem) {
  struct Row {
    const char* brand;
    int given, shown;
    std::vector<std::string> items;
  };
  const std::vector<Row> rows = {
      {"B", 2, 2, {"No dividers", "Blank dividers", "Imaged dividers"}},
      {"B", 1, 1, {"No dividers", "Blank dividers", "Imaged dividers"}},
      {"L", 1, 1, {"No dividers", "Blank dividers"}},
      {"L", 2, 0, {"No dividers", "Blank dividers"}},  // not offered: no dividers, never no selection
  };
  for (const Row& r : rows) {
    // The machine decides whether imaged dividers are offered, so it is replaced before the dialog
    // fills its list.
    app_.m_pMachine = ui::CreateMachine(r.brand, app_);
    SpokenWithValues();
    auto* d = Show<ui::CTransparencyDividersDlg>(r.given, -1);
    EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 132);
    EXPECT_EQ(Items(d, 1602), r.items) << r.brand << r.given;
    EXPECT_EQ(Combo(d, 1602)->currentIndex(), r.shown) << r.brand << r.given;
    EXPECT_EQ(d->Control(1604)->isVisible(), r.shown != 0);
    auto said = SpokenWithValues();
    ASSERT_FALSE(said.empty());
    // Only the first utterance is checked, as the focused control may speak after the opening
    // sentence.
    EXPECT_EQ(said[0], "<41> | 3 60 2 0");
    Press(d, 1605);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // For the row that asks for 2 on a machine without imaged dividers, OK stores the 0 that is
    // shown and not the 2 that was given.
    EXPECT_EQ(d->m_nDividers, r.shown);
    EXPECT_EQ(d->m_nTray, 2);  // stored even while the list is hidden
  }
}

TEST_F(DividersTest, MainTraysThenEveryTrayAfterAStatusChange) {
  auto* d = Show<ui::CTransparencyDividersDlg>(1, 1);
  EXPECT_EQ(TrayData(d, 1604), (std::vector<int>{1, 2}));  // the bypass tray is no main tray
  EXPECT_EQ(Walk(4), (std::vector<int>{1604, 1605, 1606, 1607}));
  // A status change refills the list with Auto and each present tray, so the bypass tray 5 comes
  // in, while tray 1 stays selected.
  d->OnStatusChange(Row(1), true);
  EXPECT_EQ(TrayData(d, 1604), (std::vector<int>{ui::kAutoTray, 1, 2, 5}));
  EXPECT_EQ(Combo(d, 1604)->currentData().toInt(), 1);
  SpokenWithValues();
  Press(d, 1607);
  // Default also rebuilds the list, so Auto and tray 5 are gone again and only the main trays
  // remain.
  EXPECT_EQ(TrayData(d, 1604), (std::vector<int>{1, 2}));
  EXPECT_EQ(Combo(d, 1602)->currentIndex(), 0);
  EXPECT_FALSE(d->Control(1604)->isVisible());
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<56> | 4 40 3 10"}));
  // Closing the window counts as Cancel: the list already shows 0 after Default, yet m_nDividers
  // keeps the 1 it was opened with.
  d->close();
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<63> | 3 60 2 0"}));
  EXPECT_EQ(d->m_nDividers, 1);
}

}  // namespace
}  // namespace uitest
