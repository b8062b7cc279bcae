// The status pane on the echo texts: rows, the speak-once rule, clear texts, the message line,
// the Start Job checks and the job's missing resources, with the recording voice.
#include "WindowsFixture.h"
#include "ui/StatusPane.h"

namespace uitest {
namespace {

// Builds a status message from its code (chain, link, extension) and texts. Priority comes last
// here, to allow a default, but is the fourth field of the struct. A tray of -1 ties the message
// to no tray.
ui::CStatusMessage Code(int chain, int link, int ext, int textId, int clearId, int flags = 0, int tray = -1,
                        int priority = 50) {
  return ui::CStatusMessage{chain, link, ext, priority, textId, clearId, flags, tray, false};
}

class StatusPaneTest : public WindowsFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first because the pane is built on app_.
    WindowsFixture::SetUp();
    pane_ = std::make_unique<ui::CStatusPane>(app_);
    // The pane reads its time from now_, so a test moves the clock by adding to it and never has
    // to wait.
    pane_->m_tick = [this] { return now_; };
  }
  void TearDown() override {
    // The pane goes before the base fixture takes down the application object it was built on.
    pane_.reset();
    WindowsFixture::TearDown();
  }
  // The first three entries are the status rows and the last is the message line, so an expected
  // list ends with an empty string when no message is shown.
  std::vector<std::string> Rows() {
    std::vector<std::string> r;
    for (int i = 0; i < ui::CStatusPane::kRows; ++i) r.push_back(pane_->RowText(i));
    return r;
  }
  // Expected speech takes the tray name from the program's own function, so the tests do not
  // depend on its wording.
  std::string TrayName(int t) {
    std::string s;
    ui::GetTrayName(app_, t, s, false);
    return s;
  }
  std::unique_ptr<ui::CStatusPane> pane_;
  uint32_t now_ = 1000;
};

// Two codes share text 10011. The text is spoken and shown for the first one, and its clearing
// waits until neither code is listed.
TEST_F(StatusPaneTest, ATextIsSpokenOnceAndItsClearingWhenTheLastCodeGoes) {
  pane_->AddMessage(Code(1, 510, 0, 10011, 11011));
  pane_->AddMessage(Code(7, 501, 0, 10011, 11011));
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<10011> | 6 60 1 0"});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<10011>", "", "", ""}));
  // Code 7/501/0 still needs the text, so removing the first code says nothing.
  pane_->RemoveMessage(1, 510, 0);
  EXPECT_TRUE(SpokenWithValues().empty());
  pane_->RemoveMessage(1, 510, 0);  // no longer listed
  pane_->RemoveMessage(7, 501, 0);
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<11011> | 3 60 1 10"});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"", "", "", ""}));
  // Text id 0 marks a row with no text.
  EXPECT_EQ(pane_->RowTextId(0), 0);
}

// The same code on tray 1 is added and removed with different flags, tray states and clear texts.
// With kStatusConfirmTray the clearing is spoken at tray state 0 but not at state 2.
TEST_F(StatusPaneTest, TheProfileDecidesWhetherAClearingIsSpoken) {
  struct Case {
    int flags, trayState, clearId;
    bool spoken;
  } cases[] = {
      {0, 0, 11011, true},
      {ui::kStatusConfirmTray, 0, 11011, true},
      {ui::kStatusConfirmTray, 2, 11011, false},  // the tray is still being dealt with
      {ui::kStatusTrayText2117, 1, 11011, false},
      {0, 0, 99998, false},  // a clear text the file lacks
  };
  for (const Case& c : cases) {
    // The tray state is set before the message is added and stays the same until it is removed.
    app_.m_trays[1].state = c.trayState;
    pane_->AddMessage(Code(7, 501, 0, 10011, c.clearId, c.flags, 1));
    // Drops the speech of the adding, so that what remains comes from the removal.
    Spoken();
    pane_->RemoveMessage(7, 501, 0);
    EXPECT_EQ(SpokenWithValues(),
              c.spoken ? std::vector<std::string>{"<11011> | 3 60 1 10"} : std::vector<std::string>{})
        << c.flags << " " << c.trayState << " " << c.clearId;
  }
}

TEST_F(StatusPaneTest, RowsShowTheFirstThreeByPriorityAndAllAreSpoken) {
  LogCapture log;
  pane_->AddMessage(Code(1, 1, 0, 10013, 0, 0, -1, 50));
  pane_->AddMessage(Code(1, 2, 0, 10014, 0, 0, -1, 70));
  pane_->AddMessage(Code(1, 3, 0, 10038, 0, 0, -1, 50));
  pane_->AddMessage(Code(1, 4, 0, 10046, 0, 0, -1, 10));
  // Priority 70 comes first, the two of priority 50 keep the order they were added in, and the one
  // of priority 10 finds no free status row.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<10014>", "<10013>", "<10038>", ""}));
  EXPECT_EQ(pane_->RowTextId(2), 10038);
  Spoken();
  pane_->SpeakMessages();
  // The fourth message is spoken although no row shows it.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<10014> | 2 40 3 5", "<10013> | 2 40 3 5",
                                                          "<10038> | 2 40 3 5", "<10046> | 2 40 3 5"}));
  // The top one goes: the fourth moves up.
  pane_->RemoveMessage(1, 2, 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<10013>", "<10038>", "<10046>", ""}));

  // A text the file lacks: its row keeps what it showed, logged; the next message takes the
  // next row. A text shown above is not repeated.
  pane_->RemoveAllMessages();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"", "", "", ""}));
  pane_->AddMessage(Code(2, 1, 0, 10013, 0));
  pane_->AddMessage(Code(2, 2, 0, 99999, 0));
  pane_->AddMessage(Code(2, 3, 0, 10013, 0));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<10013>", "", "", ""}));
  EXPECT_TRUE(log.Has("UpdatePane - can't locate string 99999 in ini"));
  // All three stay listed, although just one row has a text: the rows are a view of the list and
  // do not limit it.
  EXPECT_EQ(pane_->Messages().size(), 3u);
  // Its speech says the missing-text string.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<10013> | 6 60 1 0", "Text missing. | 6 60 1 0"}));
  pane_->SpeakMessages();  // the missing one is skipped
  // SpeakMessages goes by message, so the text shared by two codes is said twice here, whereas
  // adding the second code said nothing.
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<10013>", "<10013>"}));
}

// The line can hold one suspended permanent message behind the one shown. Each case plays a list
// of steps and compares the line at the end.
TEST_F(StatusPaneTest, TheMessageLineSuspendsOnePermanentMessage) {
  // The number is in seconds for "show", where 0 means permanent, but in milliseconds for "wait".
  // A timed message of 5 is thus still there after a wait of 4000 and gone after 5001.
  struct Step {
    const char* op;  // "show TEXT SECONDS CAT", "clear CAT", "line", "expire", "wait MS"
    std::string text;
    int seconds, category;
  };
  // In the third case "two" suspends "one", then "timed" suspends "two" and "one" is lost. The
  // first expiry brings back "two", and the second changes nothing because "two" is permanent.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string line;
  } cases[] = {
      {"a timed message over a permanent one gives it back at expiry",
       {{"show", "perm", 0, 2}, {"show", "timed", 5, 8}, {"wait", "", 4000, 0}, {"expire", "", 0, 0}},
       "timed"},
      {"after the deadline the permanent one returns",
       {{"show", "perm", 0, 2}, {"show", "timed", 5, 8}, {"wait", "", 5001, 0}, {"expire", "", 0, 0}},
       "perm"},
      {"a second permanent one suspends the first; a timed one then loses the first",
       {{"show", "one", 0, 2},
        {"show", "two", 0, 3},
        {"show", "timed", 5, 8},
        {"wait", "", 6000, 0},
        {"expire", "", 0, 0},
        {"expire", "", 0, 0}},
       "two"},
      {"a permanent one stays while another is suspended",
       {{"show", "one", 0, 2}, {"show", "two", 0, 3}, {"wait", "", 60000, 0}, {"expire", "", 0, 0}},
       "two"},
      {"clearing another category changes nothing",
       {{"show", "one", 0, 2}, {"clear", "", 0, 7}, {"expire", "", 0, 0}}, "one"},
      {"clearing the line's category frees it and the suspended one returns",
       {{"show", "one", 0, 2}, {"show", "two", 0, 3}, {"clear", "", 0, 3}, {"expire", "", 0, 0}}, "one"},
      {"clearing the suspended category forgets it",
       {{"show", "one", 0, 2}, {"show", "timed", 5, 8}, {"clear", "", 0, 2}, {"wait", "", 6000, 0},
        {"expire", "", 0, 0}},
       ""},
  };
  for (const Case& c : cases) {
    // A new pane for each case keeps a suspended message from reaching the next one. The clock
    // runs on, since time differences are what matter.
    pane_ = std::make_unique<ui::CStatusPane>(app_);
    // The clock hook belongs to the pane, so the new one needs it again.
    pane_->m_tick = [this] { return now_; };
    for (const Step& s : c.steps) {
      // As a std::string the step name is compared by its characters; comparing the const char
      // pointers would compare addresses.
      std::string op = s.op;
      if (op == "show") pane_->ShowMessage(s.text, s.seconds, false, s.category, 50, 3, false);
      if (op == "clear") pane_->ClearMessage(s.category);
      if (op == "wait") now_ += static_cast<uint32_t>(s.seconds);
      if (op == "expire") pane_->ExpireMessage();
    }
    EXPECT_EQ(pane_->RowText(ui::CStatusPane::kMessageRow), c.line) << c.name;
    EXPECT_TRUE(Spoken().empty()) << c.name;  // nothing here is spoken
  }
  // A spoken message is said with its own values; an id is looked up.
  pane_->ShowMessage("said", 0, true, 3, 60, 1, true);
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"said | 3 60 1 0"});
  pane_->ShowMessageById(89, 0, true, 3, 60, 1, true);
  EXPECT_EQ(pane_->RowText(3), "<89>");
  // This empties the line whatever category the message has, and without waiting for an expiry.
  pane_->ClearMessageLine();
  EXPECT_EQ(pane_->RowText(3), "");
}

TEST_F(StatusPaneTest, TheTickCountWrappingDoesNotExpireEarly) {
  // The clock starts 4096 ms before the wrap, so five seconds later it reads 904. After 4000 ms it
  // reads 0xFFFFFFA0, a larger number than 904, and a plain comparison of the two would end the
  // message too soon.
  now_ = 0xFFFFF000u;
  pane_->ShowMessage("timed", 5, false, 8, 50, 3, false);
  now_ += 4000;  // wrapped past 0
  pane_->ExpireMessage();
  EXPECT_EQ(pane_->RowText(3), "timed");
  // Now 6000 ms have passed and the clock reads 1904, so the message has run out.
  now_ += 2000;
  pane_->ExpireMessage();
  EXPECT_EQ(pane_->RowText(3), "");
}

// A code whose texts name the copier's description: set, listed, blocking and cleared with it.
TEST_F(StatusPaneTest, TheCopiersDescriptionIsSaidWhereTheTextsNameIt) {
  // The last field is the description sent by the copier, which the pane puts into the texts that
  // have a place for it.
  ui::CStatusMessage m{3, 550, 0, 50, 40004, 41004, ui::kStatusBlocksJob, -1, false, "The front door is open"};
  app_.m_pMachine = ui::CreateMachine("A", app_);  // Drust's map
  pane_->AddMessage(m);
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<40004 The front door is open> | 6 60 1 0"});
  EXPECT_EQ(pane_->RowText(0), "<40004 The front door is open>");
  EXPECT_TRUE(pane_->IsJobBlocked(true));
  // The reason, text 42004, is not in the message itself: it comes from the machine's map, so the
  // matching machine has to be set before this check. The description is filled in there too.
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<72 <42004 The front door is open>> | 6 80 1 30"});
  pane_->SpeakMessages();
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<40004 The front door is open> | 2 40 3 5"});
  // The removal names just the code, so the description in the clearing text comes from the
  // message that was listed.
  pane_->RemoveMessage(3, 550, 0);
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<41004 The front door is open> | 3 60 1 10"});
}

TEST_F(StatusPaneTest, StartJobChecksAnswerAndSayWhy) {
  EXPECT_FALSE(pane_->IsJobBlocked(true));
  // 1/510/0 blocks the job; 7/501/0 blocks tray 1 (Quarn's map).
  pane_->AddMessage(Code(7, 501, 0, 10011, 11011, ui::kStatusBlocksTray | ui::kStatusConfirmTray, 1));
  // A code that blocks a tray does not block the job as a whole.
  EXPECT_FALSE(pane_->IsJobBlocked(true));
  pane_->AddMessage(Code(1, 510, 0, 10001, 11001, ui::kStatusBlocksJob));
  Spoken();
  // With false the check answers without speaking, so it can be asked silently.
  EXPECT_TRUE(pane_->IsJobBlocked(false));
  EXPECT_TRUE(Spoken().empty());
  EXPECT_TRUE(pane_->IsJobBlocked(true));
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<72 <12001>> | 6 80 1 30"});

  // IsTrayBlocked also records the tray it is asked about as required, so the record starts empty
  // here.
  model_->m_requiredResources.Reset();
  // The automatic tray and -1 name no particular tray, so nothing is blocked and nothing is
  // marked.
  EXPECT_FALSE(pane_->IsTrayBlocked(ui::kAutoTray, true, model_->m_requiredResources));
  EXPECT_FALSE(pane_->IsTrayBlocked(-1, true, model_->m_requiredResources));
  for (const auto& t : model_->m_requiredResources.trays) EXPECT_FALSE(t.required);
  EXPECT_FALSE(pane_->IsTrayBlocked(2, true, model_->m_requiredResources));
  // Tray 2 is free but still marked: the mark says that the job needs the tray, not that it is
  // missing.
  EXPECT_TRUE(model_->m_requiredResources.trays[2].required);
  EXPECT_TRUE(pane_->IsTrayBlocked(1, true, model_->m_requiredResources));
  EXPECT_TRUE(model_->m_requiredResources.trays[1].required);
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<71 " + TrayName(1) + " <12011>> | 6 80 1 30"});

  // A code the family's map lacks still blocks, silently.
  pane_->RemoveAllMessages();
  // The code is on tray 3 and carries both blocking flags, so one message tests both checks. They
  // answer true but have no reason text to speak.
  pane_->AddMessage(Code(99, 1, 0, 10046, 0, ui::kStatusBlocksJob | ui::kStatusBlocksTray, 3));
  Spoken();
  EXPECT_TRUE(pane_->IsJobBlocked(true));
  EXPECT_TRUE(pane_->IsTrayBlocked(3, true, model_->m_requiredResources));
  EXPECT_TRUE(Spoken().empty());
}

TEST_F(StatusPaneTest, TrayFlagsFollowTheListedCodes) {
  // Every tray starts with wrong flags, so the zeros expected below show that UpdateTrayFlags
  // rewrites all trays and not just those with a code.
  for (auto& t : app_.m_trays) t.flags = 0xFF;  // stale
  pane_->AddMessage(Code(7, 501, 0, 10011, 0, ui::kStatusConfirmTray | ui::kStatusBlocksTray, 1));
  // A second code on tray 1: the flags of both are combined, as the expected value shows. The
  // later code with tray -1 leaves no flag on any tray.
  pane_->AddMessage(Code(7, 521, 0, 10017, 0, ui::kStatusTrayText2116 | ui::kStatusBlocksTray, 1));
  pane_->AddMessage(Code(7, 511, 0, 10014, 0, ui::kStatusTrayText2117, 4));
  pane_->AddMessage(Code(7, 512, 0, 10014, 0, ui::kStatusBlocksJob, -1));
  pane_->UpdateTrayFlags();
  std::vector<int> flags;
  for (const auto& t : app_.m_trays) flags.push_back(t.flags);
  EXPECT_EQ(flags, (std::vector<int>{0, ui::kTrayConfirm | ui::kTrayBlocked | ui::kTrayText2116, 0, 0,
                                     ui::kTrayText2117, 0, 0, 0, 0, 0}));
  pane_->RemoveMessage(7, 501, 0);
  pane_->RemoveMessage(7, 521, 0);
  pane_->UpdateTrayFlags();
  EXPECT_EQ(app_.m_trays[1].flags, 0);
}

TEST_F(StatusPaneTest, MissingResourcesAreMarkedAndSpoken) {
  ui::CRequiredResources need, out;
  need.trays[1].required = need.trays[3].required = true;
  need.staples.required = true;
  // False means that nothing is missing. The output is filled all the same: what is needed is
  // copied as required and marked present.
  EXPECT_FALSE(pane_->MarkMissingResources(need, out));
  EXPECT_TRUE(out.trays[1].required && out.trays[1].present && out.staples.present);

  // Staples go missing through kStatusNoStaples and a tray through kStatusBlocksTray. Tray 3 has
  // no code and stays present.
  pane_->AddMessage(Code(11, 910, 0, 10032, 0, ui::kStatusNoStaples | ui::kStatusBlocksJob));
  pane_->AddMessage(Code(7, 501, 0, 10011, 0, ui::kStatusBlocksTray, 1));
  pane_->AddMessage(Code(7, 502, 0, 10012, 0, ui::kStatusBlocksTray, 2));  // not required
  EXPECT_TRUE(pane_->MarkMissingResources(need, out));
  EXPECT_FALSE(out.staples.present);
  EXPECT_FALSE(out.trays[1].present);
  EXPECT_TRUE(out.trays[3].present);
  // Tray 2 is blocked, but the job does not need it, so it must not appear in the result.
  EXPECT_FALSE(out.trays[2].required);
  Spoken();

  // The first flag limits the speech to what is missing: heading 74, the staples and tray 1, but
  // not tray 3.
  out.Speak(app_, true, false);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<74> | 8 40 1 10", "<75> | 8 40 1 10",
                                                          TrayName(1) + " | 8 40 1 10"}));
  // Without that flag everything required is spoken under heading 73, so tray 3 is heard as well.
  out.Speak(app_, false, false);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<73>", "<75>", TrayName(1), TrayName(3)}));
  std::string described;
  ui::GetTrayDescription(app_, 3, described, 2);
  // The second flag replaces the tray's name with its full description.
  out.Speak(app_, false, true);
  EXPECT_EQ(Spoken().back(), described);

  // Paper the job needs counts as missing by itself; transparencies and paper speak apart.
  ui::CRequiredResources media, mediaOut;
  // The values of an entry are paper type, colour and the two sides in millimetres. The second one
  // is type 6 in colour 1, as the expected text below spells out.
  media.media = {{4, 0, 279, 216}, {6, 1, 297, 210}};
  EXPECT_TRUE(pane_->MarkMissingResources(media, mediaOut));
  EXPECT_EQ(mediaOut.media, media.media);
  bool portrait;
  const std::string letter = ui::FormatPaperSize(app_, 279, 216, portrait);
  const std::string a4 = ui::FormatPaperSize(app_, 297, 210, portrait);
  std::string colour, type;
  ui::GetPaperColorName(app_, 1, colour);
  ui::GetPaperTypeName(app_, 6, type, false, false);
  std::vector<std::string> expected = {"<74>", "<83 " + letter + ">", "<84 " + colour + " " + type + " " + a4 + ">"};
  for (std::string& e : expected) texts_->TranslateParenthesized(e);  // as the queue speaks them
  mediaOut.Speak(app_, true, false);
  EXPECT_EQ(Spoken(), expected);
}

TEST_F(StatusPaneTest, AlternativeTextsGiveWayWhenTheMainDialogReturns) {
  // The message starts with the alternative text 13011, while the ordinary text for code 7/501/0
  // is 10011.
  ui::CStatusMessage m = Code(7, 501, 0, 13011, 11011, ui::kStatusConfirmTray, 1);
  m.alternative = true;
  pane_->AddMessage(m);
  pane_->AddMessage(Code(1, 510, 0, 10001, 11001, ui::kStatusBlocksJob));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<13011>", "<10001>", "", ""}));
  Spoken();
  pane_->RefreshMessageTexts();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"<10011>", "<10001>", "", ""}));
  EXPECT_EQ(pane_->RowTextId(0), 10011);
  // Just the message whose text changed is spoken, with 20 as its second value where a newly added
  // message has 60.
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<10011> | 6 20 1 0"});
  // The cleared mark is what makes the second refresh silent.
  EXPECT_FALSE(pane_->Messages().front().alternative);
  pane_->RefreshMessageTexts();  // already done: silent
  EXPECT_TRUE(Spoken().empty());
}

}  // namespace
}  // namespace uitest
