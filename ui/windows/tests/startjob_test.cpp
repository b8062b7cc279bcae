// Start Job: the settings become the copy-job text that a bridge peer receives on a real socket;
// each refusal speaks its reason and sends nothing; a request that cannot be sent opens no job.
#include "MainDialogFixture.h"
#include "PeerSession.h"

namespace uitest {
namespace {

// kHead and kTail are the fixed wrapping of a copy-job request. The tests put a row's body between
// them and compare the whole text, so indentation and line breaks count as much as the values.
const std::string kHead =
    "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n";
const std::string kTail = "    </copy-job>\n</client-request>\n";

// One peer and one dialog serve a whole test, so rows of a table share their state and must be
// reset between runs.
class StartJobTest : public MainDialogFixture {
 protected:
  // The dialog connected to a peer that configured it.
  void Connect() {
    Open(false);
    ASSERT_TRUE(peer_.Start(dir_.string(), "peer", kPeerConfigure)) << peer_.Why();
    // The port is known once the peer has started, so it is put into the configuration before the
    // connect timer fires.
    config_->m_nTCPIP = peer_.port;
    // The timer handler is called directly, so that the test does not wait for a real timer.
    dlg_->OnTimer(D::kConnectTimer);
    ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nConnectionState == 5; }));
    // Three stapling entries show that the peer's configuration has reached the controls; the rows
    // below choose indexes up to 2.
    ASSERT_EQ(ComboOf(D::kStapling)->count(), 3);
    // What was spoken while connecting is dropped here, so that later checks see just their own
    // speech.
    SpokenWithValues();
  }
  // Start Job, and the copy-job request the peer got from it.
  std::string StartAndReceive() {
    // The count is taken before the click. Without it, the request of an earlier row would satisfy
    // the wait at once.
    const size_t before = peer_.Requests("request-type='copy-job'").size();
    static_cast<QPushButton*>(Ctl(D::kStartJob))->click();
    std::vector<std::string> got;
    // The predicate refills got on each poll, so the last element is the newest request. If the
    // wait times out the test fails, but the function still returns the last older request, or an
    // empty string if there was none.
    EXPECT_TRUE(RunUntil([&] { return (got = peer_.Requests("request-type='copy-job'")).size() > before; }));
    return got.empty() ? std::string() : got.back();
  }
  // Undoes what a row changed: the job state, the feeder flag, the settings and the tab. It does
  // not restore the brand in the configuration, so a row that changes the brand affects the rows
  // after it.
  void Reset() {
    dlg_->Model().m_nJobState = 0;
    app_.m_bFeederFlag = false;
    dlg_->ResetJobSettings();
    dlg_->SelectTab(0, true);
    SpokenWithValues();
  }
  PeerSession peer_;
};

// Each row makes its choices in the dialog, presses Start Job and compares the complete request.
TEST_F(StartJobTest, SettingsBecomeTheCopyJobText) {
  struct Row {
    std::string name;
    std::function<void()> set;
    std::string body;
  };
  // The lambdas run later, in table order and after Reset, on the same connected dialog. A row
  // therefore starts from the defaults except for the brand.
  const std::vector<Row> rows = {
      {"defaults", [] {},
       "        <basic-copy quantity='1' stock-tray='auto' platen='0'>\n"
       "            <output collated='true' staples='0' />\n"
       "            <plex from='1' to='1' rotate-side-two='false' />\n"
       "            <re auto='false' percent='100' />\n"
       "        </basic-copy>\n"
       "                <image-adjust offsetting='true' original-size='auto-dadf' original-type='auto' />\n"},
      {"glass size turned, typed percent, covers and dividers",
       [&] {
         EditOf(D::kQuantity)->setText("3");
         // The edit field and the member are set to the same number; the loop later compares the
         // job's requested count with this member.
         dlg_->m_nQuantity = 3;
         SelectTray(1);
         ComboOf(D::kStapling)->setCurrentIndex(2);
         ComboOf(D::kCollation)->setCurrentIndex(1);
         // Index 5 goes out as from='2' to='2' with rotate-side-two='true', whereas index 3 in the
         // next row gives from='2' to='1' without rotation.
         ComboOf(D::kTwoSided)->setCurrentIndex(5);
         // With the feeder flag set, two-sided output goes in one pass, hence platen='0' and job
         // state 3.
         app_.m_bFeederFlag = true;
         ComboOf(D::kZoom)->setEditText("150%");
         ComboOf(D::kInput)->setCurrentIndex(1);
         // Size 4 with orientation 1 goes out in millimetres as x='210' y='297'.
         ComboOf(D::kSize)->setCurrentIndex(4);
         ComboOf(D::kOrientation)->setCurrentIndex(1);
         // Mode 1 becomes type='front', image 2 becomes '2-sides' and tray 5 the location.
         // Dividers 2 become 'imaged' with div-location='3'.
         dlg_->m_nCoversMode = 1;
         dlg_->m_nCoversImage = 2;
         dlg_->m_nCoversTray = 5;
         dlg_->m_nDividers = 2;
         dlg_->m_nDividersTray = 3;
       },
       "        <basic-copy quantity='3' stock-tray='1' platen='0'>\n"
       "            <output collated='false' staples='2' staple-location='left' />\n"
       "            <plex from='2' to='2' rotate-side-two='true' />\n"
       "            <re auto='false' percent='150' />\n"
       "        </basic-copy>\n"
       "                <image-adjust offsetting='true' original-size='manual-platen' original-type='auto'>\n"
       "            <original-size-xy x='210' y='297' />\n"
       "        </image-adjust>\n"
       "                <output-format>\n"
       "            <covers type='front' image='2-sides' location='5' />\n"
       "            <transparencies dividers='imaged' trans-location='1' div-location='3' />\n"
       "        </output-format>\n"},
      {"custom size in inches, automatic size, front and back covers",
       [&] {
         // With brand X the covers come from separate front and back members instead of the shared
         // image and tray used in the row before.
         config_->m_strBrand = "X";
         EditOf(D::kQuantity)->setText("2");
         dlg_->m_nQuantity = 2;
         SelectTray(1);
         ComboOf(D::kTwoSided)->setCurrentIndex(3);
         // Zoom index 1 is the automatic choice: auto='true' goes out and the percent attribute is
         // left out.
         ComboOf(D::kZoom)->setCurrentIndex(1);
         ComboOf(D::kInput)->setCurrentIndex(1);
         ComboOf(D::kSize)->setCurrentIndex(8);
         // Inches become whole millimetres with the fraction cut off: 8.5 x 25.4 = 215.9 gives
         // 215, and 11 x 25.4 = 279.4 gives 279.
         EditOf(D::kWidth)->setText("8.5");
         EditOf(D::kHeight)->setText("11");
         // Mode 3 becomes type='both'. Front image 1 goes out as 'side-1' and back image 5 as
         // '2-sides-rotate'.
         dlg_->m_nCoversMode = 3;
         dlg_->m_nFrontImage = 1;
         dlg_->m_nFrontTray = 1;
         dlg_->m_nBackImage = 5;
         dlg_->m_nBackTray = 5;
       },
       "        <basic-copy quantity='2' stock-tray='1' platen='0'>\n"
       "            <output collated='true' staples='0' />\n"
       "            <plex from='2' to='1' rotate-side-two='false' />\n"
       "            <re auto='true' />\n"
       "        </basic-copy>\n"
       "                <image-adjust offsetting='true' original-size='manual-platen' original-type='auto'>\n"
       "            <original-size-xy x='215' y='279' />\n"
       "        </image-adjust>\n"
       "                <output-format>\n"
       "            <covers type='both' front-image='side-1' front-location='1' back-image='2-sides-rotate' "
       "back-location='5' />\n"
       "        </output-format>\n"},
      {"mixed sizes, one staple, a value typed without its sign",
       [&] {
         // Puts back the brand that the row before changed, since Reset leaves it alone; the last
         // row relies on this too.
         config_->m_strBrand = "B";
         SelectTray(1);
         ComboOf(D::kStapling)->setCurrentIndex(1);
         ComboOf(D::kZoom)->setEditText("150");
         // Input 2 sends 'mixed-size' and no original-size-xy element, because no single size
         // applies.
         ComboOf(D::kInput)->setCurrentIndex(2);
       },
       "        <basic-copy quantity='1' stock-tray='1' platen='0'>\n"
       "            <output collated='true' staples='1' staple-location='top-left' />\n"
       "            <plex from='1' to='1' rotate-side-two='false' />\n"
       "            <re auto='false' percent='150' />\n"
       "        </basic-copy>\n"
       "                <image-adjust offsetting='true' original-size='mixed-size' original-type='auto' />\n"},
      {"a typed value above the limit goes out as the limit",
       [&] {
         SelectTray(1);
         // 450 is above the limit, so percent='400' is sent and the job still starts.
         ComboOf(D::kZoom)->setEditText("450%");
       },
       "        <basic-copy quantity='1' stock-tray='1' platen='0'>\n"
       "            <output collated='true' staples='0' />\n"
       "            <plex from='1' to='1' rotate-side-two='false' />\n"
       "            <re auto='false' percent='400' />\n"
       "        </basic-copy>\n"
       "                <image-adjust offsetting='true' original-size='auto-dadf' original-type='auto' />\n"},
  };
  // A failed ASSERT inside Connect leaves just that function; this wrapper ends the test as well,
  // instead of going on with an unconnected dialog.
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    r.set();
    EXPECT_EQ(StartAndReceive(), kHead + r.body + kTail);
    EXPECT_EQ(dlg_->Model().m_nJobState, 3);
    EXPECT_EQ(dlg_->Model().m_jobInfo.requested, dlg_->m_nQuantity);
    auto spoken = SpokenWithValues();
    // Stops here if nothing was said, because front() on an empty vector is undefined.
    ASSERT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.front(), "<1> | 4 90 3 5");
    EXPECT_TRUE(Shown(D::kJobDetails));
    EXPECT_FALSE(Shown(D::kStartJob));
  }
}

TEST_F(StartJobTest, TwoSidedOnTheGlassGoesInTwoPasses) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Reset();
  SelectTray(1);
  // Two-sided output without the feeder flag is what splits the job; the first press sends
  // platen='1' and leaves state 1, with Start Job still shown for the second side.
  ComboOf(D::kTwoSided)->setCurrentIndex(1);
  EXPECT_NE(StartAndReceive().find("platen='1'"), std::string::npos);
  EXPECT_EQ(dlg_->Model().m_nJobState, 1);
  EXPECT_EQ(SpokenWithValues().front(), "<111> | 4 90 3 5");
  EXPECT_TRUE(Shown(D::kStartJob));
  // The copier waits for the next original: the second press completes the job.
  dlg_->Model().m_nJobState = 2;
  // The id is set by hand, as if the copier had given it. The second pass continues the same job,
  // so the id must still be 7 afterwards.
  dlg_->Model().m_jobInfo.jobId = 7;
  dlg_->UpdateControls();
  EXPECT_NE(StartAndReceive().find("platen='2'"), std::string::npos);
  EXPECT_EQ(dlg_->Model().m_nJobState, 3);
  EXPECT_EQ(dlg_->Model().m_jobInfo.jobId, 7);
  // With the feeder the same job goes in one pass.
  dlg_->Model().m_nJobState = 0;
  // From state 0 the next press begins a new job, which is why the id goes from 7 back to 0.
  app_.m_bFeederFlag = true;
  dlg_->UpdateControls();
  EXPECT_NE(StartAndReceive().find("platen='0'"), std::string::npos);
  EXPECT_EQ(dlg_->Model().m_nJobState, 3);
  EXPECT_EQ(dlg_->Model().m_jobInfo.jobId, 0);
}

// On a copier without originals in its feeder, F9 then Start Job makes the job from the glass.
TEST_F(StartJobTest, AfterAResetAFeederlessCopierTakesTheJob) {
  // The brand in the configuration and the machine object are separate, so both are set to L, and
  // before the connection is made.
  config_->m_strBrand = "L";
  app_.m_pMachine = ui::CreateMachine("L", app_);
  ASSERT_NO_FATAL_FAILURE(Connect());
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(0);
  FocusOn(D::kInput);
  Key(Qt::Key_F9);
  SpokenWithValues();
  // After the reset the original size is 'manual-platen'; the defaults row of the settings test
  // gets 'auto-dadf' here.
  EXPECT_NE(StartAndReceive().find("original-size='manual-platen'"), std::string::npos);
  EXPECT_EQ(dlg_->Model().m_nJobState, 3);
}

// StartJob is called directly and no peer is started. A refusal shows as a job state that stays 0
// and exactly one spoken text.
TEST_F(StartJobTest, RefusalsSpeakTheirReasonAndSendNothing) {
  const ui::CStatusMap* row = app_.Machine().GetStatusMap();
  // The helper borrows the first code of the machine's status map, because a code missing from the
  // map blocks without speech and the row would have no reason to compare.
  auto listed = [&](int flags, int tray) {
    ui::CStatusMessage m{row->chain, row->link, row->extension, 50, row->textId, row->clearTextId, flags, tray, false};
    dlg_->Pane().AddMessage(m);
  };
  struct Row {
    std::string name;
    std::function<void()> set;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"dividers of another size",
       [&] {
         dlg_->m_nDividers = 1;
         dlg_->m_nDividersTray = 2;
         // This status alone would be refused with text 72, so hearing 13 proves the order of the
         // checks.
         listed(ui::kStatusBlocksJob, -1);  // the size check comes first
       },
       "<13> | 6 60 1 10"},
      {"covers of another size",
       [&] {
         dlg_->m_nCoversMode = 1;
         dlg_->m_nCoversTray = 2;
       },
       "<14> | 6 60 1 10"},
      {"separate covers: a back cover tests the back tray only",
       [&] {
         config_->m_strBrand = "X";
         dlg_->m_nCoversMode = 2;
         dlg_->m_nFrontTray = 2;
         dlg_->m_nBackTray = 1;
         dlg_->m_nBackImage = 1;
         ComboOf(D::kTwoSided)->setCurrentIndex(1);
         SelectTray(2);  // narrow: refused for two-sided output instead
         // The back cover's tray now equals the chosen tray 2, so the size check passes and the
         // two-sided check refuses with 102 instead of 14.
         dlg_->m_nBackTray = 2;
       },
       "<102> | 6 60 1 10"},
      {"mixed sizes two-sided from the automatic tray",
       [&] {
         ComboOf(D::kTray)->setCurrentIndex(0);
         ComboOf(D::kInput)->setCurrentIndex(2);
         ComboOf(D::kTwoSided)->setCurrentIndex(1);
       },
       "<77> | 3 60 1 30"},
      {"mixed sizes from the feeder on a chosen tray",
       [&] {
         // The same input on tray 1 is accepted without the feeder flag, as the mixed sizes row of
         // the settings test shows.
         app_.m_bFeederFlag = true;
         ComboOf(D::kInput)->setCurrentIndex(2);
       },
       "<82> | 3 60 1 30"},
      {"a status that blocks every job", [&] { listed(ui::kStatusBlocksJob, -1); }, "<72 "},
      {"a status that blocks the paper tray", [&] { listed(ui::kStatusBlocksTray, 1); }, "<71 "},
      {"two-sided output on narrow paper",
       [&] {
         SelectTray(2);
         ComboOf(D::kTwoSided)->setCurrentIndex(4);
       },
       "<102> | 6 60 1 10"},
  };
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config_->m_strBrand = "B";
    // A blocking status listed by an earlier row would otherwise refuse the later ones too.
    dlg_->Pane().RemoveAllMessages();
    dlg_->ResetJobSettings();
    // Tray 1 is the base for every row, so that a cover or divider tray of 2 differs from it in
    // size.
    SelectTray(1);
    r.set();
    SpokenWithValues();
    dlg_->StartJob();
    EXPECT_EQ(dlg_->Model().m_nJobState, 0);
    auto spoken = SpokenWithValues();
    ASSERT_EQ(spoken.size(), 1u);
    // rfind with position 0 tests for a prefix, so the two status rows can give just the start of
    // the text and leave out the reason nested in it.
    EXPECT_EQ(spoken[0].rfind(r.said, 0), 0u) << spoken[0];
  }
}

TEST_F(StartJobTest, ARequestThatCannotBeSentOpensNoJob) {
  LogCapture logs;
  Open();
  // The socket is dropped before the press, so the send itself fails after the settings have
  // passed the checks.
  dlg_->Model().DropSocket();
  SelectTray(1);
  dlg_->StartJob();
  EXPECT_EQ(dlg_->Model().m_nJobState, 0);
  EXPECT_TRUE(Shown(D::kStartJob));
  EXPECT_FALSE(Shown(D::kJobDetails));
  auto spoken = SpokenWithValues();
  // Speech after the second text is ignored. The minimum keeps resize from padding a shorter list
  // with empty strings.
  spoken.resize(std::min<size_t>(spoken.size(), 2));
  // The start is announced before the send is tried, so text 1 is heard first and the failure,
  // text 98, follows.
  EXPECT_EQ(spoken, (std::vector<std::string>{"<1> | 4 90 3 5", "<98> | 6 80 1 10"}));
  EXPECT_EQ(Focused(), D::kQuantity);
  EXPECT_TRUE(logs.Has("The copy job could not be sent", LOG_TYPE_ERROR));
}

// The spoken answer depends on the job state: 43 at state 0, 42 at state 3 and 44 at state 4.
TEST_F(StartJobTest, DeleteJobByState) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Row {
    int job;
    std::string said;
    bool sent;
  };
  for (const Row& r : std::vector<Row>{{0, "<43> | 4 40 2 10", false},
                                       {3, "<42> | 4 40 2 10", false},
                                       {4, "<44> | 4 40 2 10", true}}) {
    SCOPED_TRACE(r.job);
    dlg_->Model().m_nJobState = r.job;
    dlg_->Model().m_jobInfo.jobId = 12;
    dlg_->DeleteJob();
    EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{r.said}));
  }
  // The request arrives over the socket some time after DeleteJob returns, so the test waits for
  // it and then checks that it names job 12.
  EXPECT_TRUE(RunUntil([&] { return !peer_.Requests("copy-job-status").empty(); }));
  EXPECT_NE(peer_.Requests("copy-job-status")[0].find("<copy-job-status action='delete' jobid='12' />"),
            std::string::npos);
}

}  // namespace
}  // namespace uitest
