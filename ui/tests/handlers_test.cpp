// Machine messages through intake and the handlers: state, window calls and speech.
#include "UiFixture.h"

using namespace uitest;

class HandlersTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    Build("B");
  }
  static std::string Status(int c, int l, int e, const char* state) {
    return Msg("<machine-message type='status-message'>\n    <status-message chain='" + std::to_string(c) +
               "' link='" + std::to_string(l) + "' extension='" + std::to_string(e) + "' state='" + state +
               "' text='x' />\n</machine-message>\n");
  }
  static std::string Config(const std::string& trays, const char* absent = "no") {
    return Msg("<machine-message type='machine-config'>\n    <machine-config>\n        <tray-config>\n" + trays +
               "        </tray-config>\n\t\t<finisher-config absent='" + absent +
               "'>\n\t\t</finisher-config>\n    </machine-config>\n</machine-message>\n");
  }
  static std::string Tray(int id, int w, int h, int type = 0, int colour = 0, int prio = 0) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "            <tray id='%d' width='%d' height='%d' paper-type='%d' paper-color='%d' priority='%d' assignment='0' />\n",
                  id, w, h, type, colour, prio);
    return b;
  }
  static std::string JobStatus(const std::string& status, const std::string& inner, const std::string& extra = "") {
    return Msg("<machine-message type='job-status'>\n    <job-status status='" + status + "'" + extra + ">\n        " +
               inner + "\n    </job-status>\n</machine-message>\n");
  }
  static std::string ErrReturn(int id, const std::string& function, const std::string& text) {
    return Msg("<machine-message type='err-return'>\n    <err-return>\n        <errorId>" +
               std::to_string(id) + "</errorId>\n        <errorFunction>" + function +
               "</errorFunction>\n        <errorText>" + text +
               "</errorText>\n        <errorAdditionalInfo>No additional details are "
               "available</errorAdditionalInfo>\n"
               "    </err-return>\n</machine-message>\n");
  }
  static std::string Details(int completed, int tray, int job = 7) {
    return "<details jobid='" + std::to_string(job) + "' documentid='1' quantity-completed='" + std::to_string(completed) +
           "' n-originals='1' tray-in-use='" + std::to_string(tray) + "' />";
  }
};

TEST_F(HandlersTest, UnusualMessagesChangeNothing) {
  LogCapture logs;
  const struct {
    std::string text;
    const char* log;  // expected error record, or empty
  } cases[] = {
      {Msg("<info>\n    <power-saver>0</power-saver>\n</info>\n"), ""},
      {Msg("<machine-message type='machine-defaults'>\n</machine-message>\n"), ""},
      {Msg("<other/>"), "I don't understand!"},
      {Msg("<machine-message type='job"), "Load XML failed!"},
      {Msg("<machine-message type='machine-status'>\n</machine-message>\n"), "bad machine-status message"},
      {Msg("<machine-message type='machine-status'><machine-status/></machine-message>"), "no status attribute"},
      {Msg("<machine-message type='machine-status'><machine-status status='odd'/></machine-message>"),
       "Unrecognized machine status"},
      {Msg("<machine-message type='tray-state'><tray-state tray='x' state='1'/></machine-message>"), "bad value"},
      {Msg("<machine-message type='status-message'><status-message chain='1' state='set'/></machine-message>"),
       "bad status-message"},
  };
  for (const auto& c : cases) {
    Receive(c.text);
    if (*c.log) {
      EXPECT_TRUE(logs.Has(c.log, LOG_TYPE_ERROR)) << c.text;
    }
  }
  EXPECT_EQ(model_->m_nConnectionState, 1);
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_TRUE(Spoken().empty());
}

TEST_F(HandlersTest, ReadyThenConfig) {
  Receive(Msg("<machine-message type='machine-status'>\n    <machine-status status='ready' />\n</machine-message>\n"));
  EXPECT_EQ(model_->m_nConnectionState, 3);
  Receive(Config(Tray(1, 297, 210, 0, 0, 2) + Tray(2, 420, 297, 0, 0, 1) + Tray(6, 297, 210) + Tray(12, 1, 1)));
  EXPECT_EQ(model_->m_nConnectionState, 5);
  EXPECT_TRUE(app_.m_trays[1].Present());
  EXPECT_FALSE(app_.m_trays[3].Present());
  EXPECT_EQ(window_.trays.Data(), (std::vector<int>{999, 1, 2}));
  EXPECT_EQ(window_.stapling.GetCount(), 3);
  EXPECT_TRUE(window_.Called("UpdateTrayFlags"));
  EXPECT_TRUE(window_.Called("ShowMessage <2205> 5 speak cat2"));
  // A later answer that changes tray 2's colour speaks its short description only, and the list
  // keeps its automatic entry, chosen.
  window_.calls.clear();
  Spoken();
  Receive(Config(Tray(1, 297, 210, 0, 0, 2) + Tray(2, 420, 297, 0, 3, 1) + Tray(6, 297, 210), "yes"));
  EXPECT_EQ(window_.trays.Data(), (std::vector<int>{999, 1, 2}));
  EXPECT_EQ(window_.trays.sel, 0);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2103 <2182> <2111> <2303> <2400> A3 <2106> >"}));
  EXPECT_EQ(window_.stapling.GetCount(), 1);
  // No tray elements: trays kept, stapling rebuilt.
  Receive(Config(""));
  EXPECT_TRUE(app_.m_trays[2].Present());
  EXPECT_EQ(window_.stapling.GetCount(), 3);
}

// A tray report keeps the user's tray while the list still offers it, the automatic entry
// included, also the first report once the copier is back; a tray gone is replaced by the list's
// default, and the user hears which one.
TEST_F(HandlersTest, ATrayReportKeepsTheChosenTray) {
  const std::string ready =
      Msg("<machine-message type='machine-status'>\n    <machine-status status='ready' />\n</machine-message>\n");
  const std::string lost =
      Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n");
  // Tray 2 is the list's default (the lowest priority); the user chose another.
  const std::string both = Tray(1, 297, 210, 0, 0, 2) + Tray(2, 420, 297, 0, 0, 1);
  const struct {
    const char* name;
    bool back;        // the copier was lost and is ready again
    int flags;        // the list's last fill
    int chosen;       // the user's tray
    std::string report;
    int selected;     // the tray chosen after the report
    std::vector<std::string> said;
  } cases[] = {
      {"another tray's paper changes", false, 0x21, 1, Tray(1, 297, 210, 0, 0, 2) + Tray(2, 297, 210, 0, 0, 1), 1,
       {"<2103 <2182> <2111> <2300> <2400> A4 <2106> >"}},
      {"the chosen tray's colour changes", false, 0x21, 1, Tray(1, 297, 210, 0, 3, 2) + Tray(2, 420, 297, 0, 0, 1),
       1, {"<2103 <2181> <2111> <2303> <2400> A4 <2106> >"}},
      {"the automatic tray stays", false, 0x21, 999, Tray(1, 297, 210, 0, 3, 2) + Tray(2, 420, 297, 0, 0, 1), 999,
       {"<2103 <2181> <2111> <2303> <2400> A4 <2106> >"}},
      {"the chosen tray is gone", false, 0x21, 1, Tray(2, 420, 297, 0, 0, 1), 999, {"No such tray", "<31 <2100>>"}},
      {"gone from a list without the automatic entry", false, 0x20, 1, Tray(2, 420, 297, 0, 0, 1), 2,
       {"No such tray", "<31 <2182>>"}},
      {"every tray gone", false, 0x20, 1, Tray(12, 1, 1), -1, {"No such tray", "No such tray", "<2101>"}},
      {"the copier back with the chosen tray", true, 0x21, 1, both, 1, {}},
      {"the copier back without the chosen tray", true, 0x20, 1, Tray(2, 420, 297, 0, 0, 1), 999, {"<31 <2100>>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build("B");
    Receive(ready);
    Receive(Config(both));
    ASSERT_EQ(model_->m_nConnectionState, 5);
    ui::FillTrayCombo(app_, window_.trays, app_.m_trays, false, c.flags);
    for (int i = 0; i < window_.trays.GetCount(); ++i)
      if (window_.trays.GetItemData(i) == c.chosen) window_.trays.SetCurSel(i);
    ASSERT_EQ(window_.trays.GetItemData(window_.trays.GetCurSel()), c.chosen);
    if (c.back) {
      Receive(lost);
      Receive(ready);
    }
    Spoken();
    Receive(Config(c.report));
    const int sel = window_.trays.GetCurSel();
    EXPECT_EQ(sel >= 0 ? window_.trays.GetItemData(sel) : -1, c.selected);
    EXPECT_EQ(window_.trays.trayFlags, c.back ? 0x21 : c.flags);
    EXPECT_EQ(Spoken(), c.said);
  }
}

TEST_F(HandlersTest, EmptyFirstConfigKeepsState3) {
  model_->m_nConnectionState = 3;
  Receive(Config(""));
  EXPECT_EQ(model_->m_nConnectionState, 3);
  EXPECT_EQ(window_.stapling.GetCount(), 3);
}

TEST_F(HandlersTest, NotRespondingDropsTheConnection) {
  model_->m_nConnectionState = 5;
  window_.tab = 2;
  Receive(Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n"));
  EXPECT_TRUE(Spoken().empty());  // the not-responding text goes through the pane; no job to tell of
  EXPECT_EQ(model_->m_nConnectionState, 1);
  EXPECT_TRUE(model_->m_bDroppedByUs);
  EXPECT_EQ(model_->Socket(), nullptr);
  EXPECT_EQ(window_.calls,
            (std::vector<std::string>{"ClearSummary", "ShowMessage <2200> 0 speak cat2", "CloseSubDialog", "SelectTab 0 forced",
                                      "RefreshControls 000", "SetFocusTo 1014"}));
  // While dropped, status messages do not reach the pane.
  window_.calls.clear();
  Receive(Status(1, 510, 0, "SCSset"));
  EXPECT_FALSE(window_.Called("AddMessage 10001"));
}

// A program of this PC told silent mid-job, then the job's failure with no word of the copier's (the
// router gone, as the bridge cut off by it tells it): the end was said not known with the silence,
// is not said again, and the job is asked after once the chain answers.
TEST_F(HandlersTest, AJobFailedWhileAProgramIsSilentIsFollowedOnceItAnswers) {
  const auto errReturn = [](const std::string& info) {
    std::string escaped;
    for (char c : info) escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    return Msg("<machine-message type='err-return'>\n    <err-return>\n        <errorId>1003</errorId>\n"
               "        <errorFunction>ProcessConnectionStatus</errorFunction>\n"
               "        <errorAdditionalInfo>" + escaped + "</errorAdditionalInfo>\n    </err-return>\n</machine-message>\n");
  };
  const std::string routerWent =
      "<Errors><Error><number>9004</number><sourceOwner>HalbrinClient</sourceOwner></Error></Errors>";
  struct Row {
    std::string name, info;
    int jobId;
    std::vector<std::string> said;  // after the silence's words
    bool followed;
  };
  for (const Row& r : std::vector<Row>{
           {"the router went away", "the router went away", 7, {}, true},
           {"the router gone, as its calls were failed", routerWent, 7, {}, true},
           {"never numbered", "the router went away", 0, {"<127>"}, false},
       }) {
    SCOPED_TRACE(r.name);
    Build("B");
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = r.jobId;
    model_->m_jobInfo.completed = 3;
    model_->m_jobInfo.requested = 5;
    Receive(Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' cause='chain' />\n"
                "</machine-message>\n"));
    EXPECT_EQ(Spoken(), std::vector<std::string>{r.jobId > 0 ? "<3085 <143> 3 5 7>" : "<143>"});
    Receive(errReturn(r.info));
    EXPECT_EQ(Spoken(), r.said);
    EXPECT_EQ(model_->m_nJobState, 0);
    EXPECT_EQ(model_->m_bJobLostWithLink, r.followed);
  }
}

// The copier gone mid-job: nothing will report the job's end, so it is given up and said lost with
// the link, its end not known (the copier reported no error), in whatever state it was, with the
// copies the copier last reported once the job has reported them (never as made: the copier may
// have gone on). A job the bridge never had a number of was never started: said so.
TEST_F(HandlersTest, NotRespondingMidJobSaysTheLinkWentAndTheCopiesMade) {
  struct Row {
    int job, jobId, completed, requested, tray;
    std::string said;
  };
  for (const Row& r : std::vector<Row>{{1, 0, 0, 1, 0, "<127>"},
                                       {3, 0, 0, 5, 0, "<127>"},
                                       {4, 7, 3, 5, 0, "<3085 <119> 3 5 7>"},
                                       {4, 7, 1, 5, 0, "<3086 <119> 1 5 7>"},
                                       {5, 7, 2, 5, 1, "<3024 <119> 2 5 <2109> 1 7>"}}) {
    SCOPED_TRACE(r.said);
    model_->m_nJobState = r.job;
    model_->m_jobInfo.jobId = r.jobId;
    model_->m_jobInfo.completed = r.completed;
    model_->m_jobInfo.requested = r.requested;
    model_->m_jobInfo.trayInUse = r.tray;
    Receive(Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n"));
    EXPECT_EQ(Spoken(), std::vector<std::string>{r.said});
    EXPECT_EQ(model_->m_nJobState, 0);
  }
}

// A job's failure that the chain caused (machine services without a link, the router or the
// bridge telling that a program behind it went away) is said as the lost link or the program of
// this PC lost, with the copies the copier last reported (a job never numbered as not started); only the copier's own errors, or a failure without
// reasons, are said as the copier's.
TEST_F(HandlersTest, AJobFailedByTheChainIsSaidAsTheLostLink) {
  const auto errReturn = [](const std::string& info) {
    std::string escaped;
    for (char c : info) escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    return Msg("<machine-message type='err-return'>\n    <err-return>\n        <errorId>1002</errorId>\n"
               "        <errorAdditionalInfo>" + escaped + "</errorAdditionalInfo>\n    </err-return>\n</machine-message>\n");
  };
  const auto error = [](const std::string& owner, const std::string& number) {
    return "<Errors ver=\"1.0\">\r\n\t<Error>\r\n\t\t<sourceOwner>" + owner + "</sourceOwner>\r\n\t\t<number>" + number +
           "</number>\r\n\t</Error>\r\n</Errors>";
  };
  struct Row {
    std::string name, info, said;
    bool followed;  // asked after when the copier is back
    int jobId = 7;  // 0: the bridge told no number, so never ran the job
  };
  for (const Row& r : std::vector<Row>{
           {"no link", error("TarnelMachSvcs", "9025"), "<3085 <119> 3 5 7>", true},
           {"no link, blanks", error("TarnelMachSvcs", " 9025\n"), "<3085 <119> 3 5 7>", true},
           {"no link after the command's result",
            "<results>\r\n<ok>0\n</ok>\n</results>\n" + error("TarnelMachSvcs", "9025"),
            "<3085 <119> 3 5 7>", true},
           // A program of this PC gone is never said as the copier.
           {"machine services gone", error("TarnelClientLib", "9004"), "<3085 <143> 3 5 7>", true},
           {"router gone", error("HalbrinClient", "9004"), "<3085 <143> 3 5 7>", true},
           {"no link, never numbered", error("TarnelMachSvcs", "9025"), "<127>", false, 0},
           {"a copier's refusal", error("TarnelMachSvcs", "9044"), "<98>", false},
           {"time-out", error("TarnelMachSvcs", "9005"), "<98>", false},
           {"no link, another owner", error("Copier", "9025"), "<98>", false},
           {"no number", "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner></Error></Errors>", "<98>", false},
           {"a number not a number", error("TarnelMachSvcs", "90x25"), "<98>", false},
           {"plain text", "the copier no longer knows the job", "<98>", false},
           {"not well-formed", "<Errors><Error>", "<98>", false},
           // The bridge's own findings: the copier said nothing of the job. A job that reported
           // copies made is never said to have made none: its end is not known, said with them.
           {"did not reach the copier", error("HalbrinClient", "9008"), "<3085 <126> 3 5 7>", false},
           {"not described by the copier", error("HalbrinClient", "9009"), "<3085 <126> 3 5 7>", false},
       }) {
    SCOPED_TRACE(r.name);
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = r.jobId;
    model_->m_jobInfo.completed = 3;
    model_->m_jobInfo.requested = 5;
    Receive(errReturn(r.info));
    EXPECT_EQ(Spoken(), std::vector<std::string>{r.said});
    EXPECT_EQ(model_->m_nJobState, 0);
    EXPECT_EQ(model_->m_bJobLostWithLink, r.followed);
    model_->m_bJobLostWithLink = false;
    // The loss reported after it says the job no more.
    Receive(Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n"));
    EXPECT_TRUE(Spoken().empty());
  }
}

TEST_F(HandlersTest, StatusMessages) {
  const struct {
    int c, l, e;
    const char* state;
    int templ;
    std::vector<std::string> calls;
  } rows[] = {
      {1, 510, 0, "SCSset", 102, {"AddMessage 10001", "OnStatusChange 10001 set", "UpdateControls"}},
      {10, 505, 0, "SCSset", 102, {"OnStatusChange 10031 set", "UpdateControls"}},  // 0x08: dispatched only
      {7, 501, 0, "set", 999, {"AddMessage 13011", "OnStatusChange 10011 set", "OnStatusChange 10011 set", "UpdateControls"}},
      {7, 501, 0, "SCSclear", 102, {"RemoveMessage 7/501/0", "UpdateTrayFlags", "OnStatusChange 10011 clear", "UpdateControls"}},
      {5, 530, 0, "SCSset", 102, {"AddMessage 10038", "ApplyFeederLimits", "UpdateControls"}},
      {99, 1, 1, "SCSset", 102, {}},
  };
  struct OtherDialog : ui::IDialogView {
    FakeWindow* w;
    void OnStatusChange(const ui::CStatusMap& r, bool set) override { w->OnStatusChange(r, set); }
    void ClearSummary() override {}
  } other;
  other.w = &window_;
  for (const auto& r : rows) {
    window_.calls.clear();
    window_.templateId = r.templ;
    window_.current = r.templ == 102 ? nullptr : &other;
    LogCapture logs;
    Receive(Status(r.c, r.l, r.e, r.state));
    EXPECT_EQ(window_.calls, r.calls) << r.c << "/" << r.l << " " << r.state;
    if (r.calls.empty()) {
      EXPECT_TRUE(logs.Has("can't find cle 99-1-1"));
    }
  }
  EXPECT_EQ(app_.m_trays[1].flags, ui::kTrayConfirm | ui::kTrayBlocked);
  EXPECT_TRUE(window_.pane[1].alternative);
  EXPECT_FALSE(window_.pane[0].alternative);
  EXPECT_TRUE(app_.m_bFeederFlag);
  window_.calls.clear();
  Receive(Msg("<machine-message type='status-message'>\n    <status-message chain='0' link='0' extension='0' state='clearall' text='' />\n</machine-message>\n"));
  EXPECT_EQ(window_.calls, std::vector<std::string>{"RemoveAllMessages"});
  // The copier's words go with the message, cut to a sane length.
  Receive(Status(1, 510, 0, "SCSset"));
  EXPECT_EQ(window_.pane.back().description, "x");
  const std::string longText(10000, 'a');
  Receive(Msg("<machine-message type='status-message'>\n    <status-message chain='5' link='530' extension='0' "
              "state='SCSset' text='" + longText + "' />\n</machine-message>\n"));
  EXPECT_EQ(window_.pane.back().description, longText.substr(0, ui::kStatusDescriptionMax));
}

TEST_F(HandlersTest, TrayStateModeRangesAndErrors) {
  LogCapture logs;
  Receive(Msg("<machine-message type='tray-state'>\n    <tray-state tray='3' state='2' /></machine-message>\n"));
  EXPECT_EQ(app_.m_trays[3].state, 2);
  Receive(Msg("<machine-message type='tray-state'>\n    <tray-state tray='12' state='2' /></machine-message>\n"));
  Receive(Msg("<machine-message type='tray-state'>\n    <tray-state state='2' /></machine-message>\n"));
  EXPECT_TRUE(logs.Has("can't find tray attribute", LOG_TYPE_ERROR));
  Receive(Msg("<machine-message type='system-mode' mode='2'>\n</machine-message>\n"));
  EXPECT_EQ(model_->m_nSystemMode, 2);
  EXPECT_TRUE(window_.Called("ApplySystemMode 2"));
  Receive(Msg("<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n"
              "<value>\n    <train>1</train>\n    <stack>1</stack>\n    <location>1</location>\n    <trayNumber>5</trayNumber>\n"
              "<acceptableRange><maxSize><feedDirection>480</feedDirection></maxSize>"
              "<minSize><feedDirection>100</feedDirection><crossFeedDirection>90</crossFeedDirection></minSize></acceptableRange>\n</value>"
              "<value><trayNumber>11</trayNumber></value>"
              "</trays-mediasize-range-response>\n</machine-message>"));
  ASSERT_TRUE(app_.m_maxRanges[5]);
  EXPECT_EQ(app_.m_maxRanges[5]->feed, 480);
  EXPECT_EQ(app_.m_maxRanges[5]->crossFeed, -1);
  EXPECT_EQ(app_.m_minRanges[5]->crossFeed, 90);
  EXPECT_TRUE(logs.Has("CMediaSizeRange Dump"));
  // err-return speaks only while a job runs.
  Receive(ErrReturn(1003, "FlushCopyJob", "Error while running job"));
  EXPECT_TRUE(Spoken().empty());
  model_->m_nJobState = 4;
  Receive(ErrReturn(1003, "FlushCopyJob", "Error while running job"));
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<98>"});
  EXPECT_EQ(model_->m_nJobState, 0);
}

// Only the job's own failure ends it: an error that answers another request of the session (an
// accounting query that timed out, a delete the copier could not take yet, a tray's confirmation)
// leaves the job running, logged.
TEST_F(HandlersTest, OnlyTheJobsOwnFailureEndsIt) {
  struct Row {
    std::string name, message;
    bool ends;
  };
  const std::string noNumber =
      Msg("<machine-message type='err-return'>\n    <err-return/>\n</machine-message>\n");
  const std::string notANumber =
      Msg("<machine-message "
          "type='err-return'><err-return><errorId>x1003</errorId></err-return></machine-message>");
  for (const Row& r : std::vector<Row>{
           {"submission refused",
            ErrReturn(1001, "FlushCopyJob", "Error submitting job - job already in progress"),
            true},
           {"submission failed",
            ErrReturn(1002, "FlushCopyJob", "Error submitting job - Submit job failed"), true},
           {"run failed", ErrReturn(1003, "FlushCopyJob", "Error while running job"), true},
           {"router gone", ErrReturn(1003, "ProcessConnectionStatus", "Error while running job"),
            true},
           {"unknown to the copier",
            ErrReturn(1003, "ProcessJobStateAnswer", "Error while running job"), true},
           {"wake refused",
            ErrReturn(1002, "DispatchServiceAnswer", "Error submitting job - Submit job failed"),
            true},
           {"connection made again",
            ErrReturn(1002, "OnConnectionEvent", "Error submitting job - Submit job failed"), true},
           {"request unreadable",
            ErrReturn(1, "ProcessReceivedData", "Malformed copy-job (not well-formed XML)"), true},
           {"a query timed out", ErrReturn(2, "Main", "Processing Error"), false},
           {"delete not taken",
            ErrReturn(1001, "ProcessCopyJobStatus",
                      "Error submitting job - job already in progress"),
            false},
           {"delete unreadable",
            ErrReturn(1, "ProcessCopyJobStatus", "can't find node copy-job-status"), false},
           {"another request unreadable",
            ErrReturn(1, "ProcessReceivedData", "Unrecognized client request"), false},
           {"a tray's confirmation", ErrReturn(1, "ProcessConfirmMedium", "Invalid tray number"),
            false},
           {"the configuration", ErrReturn(1, "ProcessConfig", "x"), false},
           {"no number", noNumber, false},
           {"a number not a number", notANumber, false},
       }) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    model_->m_nJobState = 4;
    Receive(r.message);
    EXPECT_EQ(model_->m_nJobState, r.ends ? 0 : 4);
    EXPECT_EQ(Spoken(), r.ends ? std::vector<std::string>{"<98>"} : std::vector<std::string>{});
    if (!r.ends) {
      EXPECT_TRUE(logs.Has("not the job's", LOG_TYPE_ERROR));
      // The job's news goes on being told, to its end.
      Receive(JobStatus("completed", Details(399, 1)));
      EXPECT_EQ(Spoken(), std::vector<std::string>{"<3>"});
      EXPECT_EQ(model_->m_nJobState, 0);
    }
  }
}

// Every way a job ends leaves the user where a completed job does: the first page shown (also
// while the running job held the pages), its first control focused. A bridge that closes or a
// copier lost mid-job leaves the first page shown too, Exit focused until the copier is back.
TEST_F(HandlersTest, EveryEndOfAJobLeavesTheUserOnTheFirstPage) {
  const std::string lost =
      Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n");
  const struct {
    const char* name;
    std::string message;
    std::string refresh;  // the refresh that follows the page's choice
  } rows[] = {
      {"complete", JobStatus("completed", Details(1, 1)), "RefreshControls 101"},
      {"cancelled", JobStatus("cancelled", Details(1, 1)), "RefreshControls 101"},
      {"the copier's error", ErrReturn(1003, "FlushCopyJob", "Error while running job"), "RefreshControls 101"},
      {"refused by the copier",
       Msg("<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='7' jve='2' "
           "/>\n    </job-validation>\n</machine-message>\n"),
       "RefreshControls 101"},
      {"the copier lost", lost, "RefreshControls 000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Build("B");
    model_->m_nConnectionState = 5;
    model_->m_nJobState = 4;
    window_.tab = 1;
    window_.calls.clear();
    Receive(r.message);
    EXPECT_EQ(model_->m_nJobState, 0);
    const auto at = [&](const std::string& call) {
      return std::find(window_.calls.begin(), window_.calls.end(), call) - window_.calls.begin();
    };
    EXPECT_LT(at("SelectTab 0 forced"), at(r.refresh));
    EXPECT_LT(at(r.refresh), static_cast<long>(window_.calls.size()));
  }
}

TEST_F(HandlersTest, JobValidation) {
  model_->m_nJobState = 3;
  model_->m_jobInfo.jobId = 7;
  auto jv = [](int jve) {
    return Msg("<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='7' jve='" +
               std::to_string(jve) + "' />\n    </job-validation>\n</machine-message>\n");
  };
  Receive(jv(25));
  EXPECT_EQ(model_->m_nJobState, 3);
  EXPECT_TRUE(Spoken().empty());
  Receive(jv(2));
  EXPECT_EQ(model_->m_nJobState, 0);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<69 7 2 <2802>>"});
  EXPECT_TRUE(window_.Called("ClearMessage 8"));
}

TEST_F(HandlersTest, AccountingPolicyAndPin) {
  LogCapture logs;
  window_.tripleAResult = true;
  window_.tripleAPin = "12'<&34";
  auto policy = Msg("<machine-message type='copyPolicy' authPolicy='1' account='0' >\n</machine-message>\n");
  const auto refused =
      Msg("<machine-message type='triplePolicy' TripleAReturnStatus='9' accountNumber='0' >\n</machine-message>\n");
  const auto accepted =
      Msg("<machine-message type='triplePolicy' TripleAReturnStatus='0' accountNumber='5' >\n</machine-message>\n");
  auto dialogs = [&] {
    int n = 0;
    for (auto& c : window_.calls) n += c == "RunTripleA";
    return n;
  };
  // The dialog runs after the handler has returned, never inside it.
  Receive(policy);
  EXPECT_EQ(dialogs(), 0);
  Receive(policy);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs(), 1);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<105>"});
  Receive(refused);
  EXPECT_EQ(Spoken(), std::vector<std::string>{texts_->LoadLanguageString(10157)});
  Receive(accepted);
  EXPECT_EQ(Spoken(), std::vector<std::string>{texts_->LoadLanguageString(10158)});
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs(), 2);
  // Answers arriving while the dialog is open are spoken but open no second one; the number
  // goes nowhere when the bridge that asked for it is gone.
  window_.onCall = [&](const std::string& c) {
    if (c != "RunTripleA") return;
    Receive(refused);
    Receive(accepted);
  };
  Receive(refused);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs(), 3);
  const std::vector<std::string> said = Spoken();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), texts_->LoadLanguageString(10158));
  EXPECT_TRUE(logs.Has("user number not sent: the bridge that asked for it is gone"));
  // The request text escapes the pin; no log record holds it.
  EXPECT_EQ(ui::requests::TripleAAccount("12'<&34"),
            "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-account'>\n"
            "    <triplea-account action='check' pin='12&apos;&lt;&amp;34' />\n</client-request>\n");
  EXPECT_EQ(ui::MaskPin(ui::requests::TripleAAccount("4321")).find("4321"), std::string::npos);
  EXPECT_EQ(logs.All().find("34"), std::string::npos);
}

// ---- job status ------------------------------------------------------------------------------

struct JobRow {
  const char* name;
  int jobStateBefore;
  std::vector<std::string> messages;
  int jobState;
  std::vector<std::string> speech;
  bool timer3;
};

TEST_F(HandlersTest, JobStatusSequences) {
  auto D = [](int c, int t) { return Details(c, t); };
  const JobRow rows[] = {
      {"ignored without a job", 0, {JobStatus("printing", D(1, 1))}, 0, {}, false},
      {"no details: word only", 4, {JobStatus("printing", "<resources tray='2' available='no' />")}, 4, {}, false},
      {"completed", 4, {JobStatus("completed", D(1, 1))}, 0, {"<3>"}, false},
      {"errors 8 as completed", 4, {JobStatus("completed - errors", D(1, 1), " errors='8'")}, 0, {"<3>"}, false},
      {"errors 3", 4, {JobStatus("completed - errors", D(1, 1), " errors='3'")}, 0, {"<17> <2600 3>"}, false},
      {"terminated 0", 4, {JobStatus("completed - terminated", D(1, 1), " terminated='0'")}, 0, {"<3>"}, false},
      {"terminated 2", 4, {JobStatus("completed - terminated", D(1, 1), " terminated='2'")}, 0, {"<18> <2700 2>"}, false},
      {"cancelled", 4, {JobStatus("cancelled", D(0, 0))}, 0, {"<164 0 0 7>"}, false},
      {"held twice", 4, {JobStatus("held", D(0, 1)), JobStatus("held", D(0, 1))}, 5, {"<23 <2255>>"}, false},
      {"paused arms timer 3", 4, {JobStatus("paused", D(0, 1))}, 5, {}, true},
      {"paused then printing", 4, {JobStatus("paused", D(0, 1)), JobStatus("printing", D(0, 1))}, 4, {"<22 <2253>>"}, false},
      {"paused in state 1", 1, {JobStatus("paused", D(0, 1))}, 2, {"<23 <2256>>", "<113>"}, false},
      {"waiting for the client between originals", 2,
       {JobStatus("scanning", D(0, 1)), JobStatus("Wait For Client", D(0, 1)), JobStatus("paused", D(0, 1))}, 2,
       {"<22 <2252>>", "<23 <2256>>"}, false},
      {"verbose changes once each", 4,
       {JobStatus("processing", D(0, 1)), JobStatus("printing", D(0, 1)), JobStatus("printing", D(0, 1))}, 4,
       {"<22 <2251>>", "<22 <2253>>"}, false},
      {"state 1 pending", 1, {JobStatus("pending", D(0, 1))}, 2, {"<22 <2250>>", "<113>"}, false},
      {"state 1 scanning", 1, {JobStatus("scanning", D(0, 1))}, 1, {"<22 <2252>>"}, false},
      {"wait for client", 4, {JobStatus("Wait For Client", D(0, 1))}, 2, {"<22 <2251>>"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Build("B");
    model_->m_nJobState = r.jobStateBefore;
    for (const auto& m : r.messages) Receive(m);
    EXPECT_EQ(model_->m_nJobState, r.jobState);
    EXPECT_EQ(Spoken(), r.speech);
    EXPECT_EQ(model_->AnnounceTimerActive(), r.timer3);
    EXPECT_EQ(model_->m_bPausePending, r.timer3);
  }
}

// A cancelled job is said with the copies made, as the copier reports them at its end: from the
// tray it reports or without one, one copy or more of one or more; without a job number (none
// reported) the end alone.
TEST_F(HandlersTest, ACancelledJobIsSaidWithTheCopiesMade) {
  const struct {
    int made, requested, tray, job;
    std::string said;
  } rows[] = {
      {2, 5, 0, 7, "<164 2 5 7>"},      {1, 5, 0, 7, "<165 1 5 7>"},      {1, 1, 0, 7, "<166 1 1 7>"},
      {0, 3, 0, 9, "<164 0 3 9>"},      {2, 5, 1, 7, "<161 2 5 %s 7>"},  {1, 5, 1, 7, "<162 1 5 %s 7>"},
      {1, 1, 1, 7, "<163 1 1 %s 7>"},   {0, 3, 0, 0, "<19>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.said);
    Build("B");
    model_->m_nJobState = 4;
    model_->m_jobInfo.requested = r.requested;
    Receive(JobStatus("cancelled", Details(r.made, r.tray, r.job)));
    std::string tray;
    ui::GetTrayName(app_, r.tray, tray, false);
    std::string said = r.said;
    if (size_t at = said.find("%s"); at != std::string::npos) said.replace(at, 2, tray);
    EXPECT_EQ(Spoken(), std::vector<std::string>{said});
    EXPECT_EQ(model_->m_nJobState, 0);
  }
}

// A glass job's first original, each status heard before the next comes: once the copier waits
// for the next original, that is the last word said, once, and the job's state tells it.
TEST_F(HandlersTest, AGlassJobWaitingForItsNextOriginalIsSaidToWait) {
  model_->m_nJobState = 1;
  const struct {
    const char* status;
    std::vector<std::string> said;
  } steps[] = {
      {"pending", {"<22 <2250>>", "<113>"}},
      {"scanning", {"<22 <2252>>"}},
      {"paused", {"<23 <2256>>"}},
      {"paused", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status);
    Receive(JobStatus(s.status, Details(0, 1)));
    EXPECT_EQ(Spoken(), s.said);
    EXPECT_EQ(model_->m_nJobState, 2);
  }
  EXPECT_EQ(model_->m_jobInfo.statusText, texts_->LoadLanguageString(10116));
  const auto shown = std::find_if(window_.calls.rbegin(), window_.calls.rend(),
                                  [](const std::string& c) { return c.rfind("ShowMessage ", 0) == 0; });
  ASSERT_NE(shown, window_.calls.rend());
  EXPECT_NE(shown->find(texts_->LoadLanguageString(10116)), std::string::npos) << *shown;
}

// The bridge sends the last job's details again when a tray changes, whether a job is followed or
// not: once the next job is started, that is not the new job's end.
TEST_F(HandlersTest, AStatusOfTheJobBeforeIsNotTheNextJobs) {
  model_->m_nJobState = 4;
  Receive(JobStatus("completed", Details(1, 1)));
  ASSERT_EQ(model_->m_nJobState, 0);
  Spoken();
  // Start Job: a send that failed (the job never had an id), then one that went.
  for (int start = 0; start < 2; ++start) {
    model_->m_jobInfo.Reset(*texts_);
    model_->m_nJobState = 1;
  }
  for (const char* late : {"completed", "printing", "cancelled"}) {
    Receive(JobStatus(late, Details(1, 2)));
    EXPECT_EQ(model_->m_nJobState, 1) << late;
    EXPECT_TRUE(Spoken().empty()) << late;
  }
  Receive(JobStatus("pending", Details(0, 1, 8)));
  EXPECT_EQ(model_->m_nJobState, 2);
  Spoken();
  Receive(JobStatus("completed", Details(2, 1, 8)));
  EXPECT_EQ(model_->m_nJobState, 0);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<3>"});
}

// A copier switched off and on numbers its jobs from 1 again. Once the connection has gone (not
// responding: Tolvi leaves that bridge) or come back ("ready"), no job heard before is the job
// before: the next job, whatever its number, is followed to its end; and in the new numbering a
// report of the job before is late again.
TEST_F(HandlersTest, AfterTheConnectionTheJobBeforeIsForgotten) {
  const std::string lost =
      Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n");
  const std::string ready =
      Msg("<machine-message type='machine-status'>\n    <machine-status status='ready' />\n</machine-message>\n");
  const struct {
    const char* name;
    bool jobSentBefore;  // the next job was started before the connection went, and lost with it
    std::vector<std::string> between;
  } rows[] = {
      {"lost, then ready", false, {lost, ready}},
      {"lost only", false, {lost}},
      {"ready only", false, {ready}},
      {"a job lost with the connection", true, {lost, ready}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Build("B");
    model_->m_nJobState = 4;
    Receive(JobStatus("completed", Details(1, 1, 1)));
    ASSERT_EQ(model_->m_nJobState, 0);
    if (r.jobSentBefore) {
      model_->m_jobInfo.Reset(*texts_);
      model_->m_nJobState = 3;
    }
    for (const std::string& m : r.between) Receive(m);
    ASSERT_EQ(model_->m_nJobState, 0);
    Spoken();
    // The copier gives the next job number 1 again.
    model_->m_jobInfo.Reset(*texts_);
    model_->m_nJobState = 3;
    Receive(JobStatus("printing", Details(0, 1, 1)));
    EXPECT_EQ(model_->m_nJobState, 4);
    Receive(JobStatus("completed", Details(1, 1, 1)));
    EXPECT_EQ(model_->m_nJobState, 0);
    const std::vector<std::string> said = Spoken();
    EXPECT_EQ(said.empty() ? "" : said.back(), "<3>");
    // The job after it: a report of job 1 now is late.
    model_->m_jobInfo.Reset(*texts_);
    model_->m_nJobState = 3;
    Receive(JobStatus("completed", Details(1, 2, 1)));
    EXPECT_EQ(model_->m_nJobState, 3);
    EXPECT_TRUE(Spoken().empty());
  }
}

TEST_F(HandlersTest, JobStatusDetails) {
  // Progress line: Quarn tray 7 shows as 6; the bypass tray has its word; Ferlo's tray 5 is "5";
  // a job that names no tray (0) shows none.
  const struct {
    const char* brand;
    int tray;
    std::string trayText;  // empty: no tray shown
  } rows[] = {{"B", 7, "6"}, {"B", 5, "bypass"}, {"L", 5, "5"}, {"J", 4, "bypass"}, {"J", 5, "5"}, {"M", 9, "8"},
              {"B", 0, ""}};
  for (const auto& r : rows) {
    Build(r.brand);
    model_->m_nJobState = 4;
    window_.calls.clear();
    Receive(JobStatus("printing", Details(2, r.tray)));
    const ui::FormatArg status = ui::FormatArg::Markup(texts_->LoadLanguageString(10115));
    const std::string progress =
        r.trayText.empty()
            ? ui::FormatText(texts_->LoadLanguageString(10217), {2, status})
            : ui::FormatText(texts_->LoadLanguageString(10161), {2, ui::FormatArg::Markup(r.trayText), status});
    EXPECT_TRUE(window_.Called("ShowMessage " + progress + " 0 cat8")) << r.brand << " " << r.tray;
  }
  // Quantity changes are spoken with more than one copy asked for.
  Build("B");
  window_.focus = 0;
  model_->m_nJobState = 4;
  model_->m_jobInfo.requested = 3;
  Receive(JobStatus("printing", Details(0, 1)));
  Spoken();
  Receive(JobStatus("printing", Details(1, 1)));
  EXPECT_EQ(Spoken(), std::vector<std::string>{"1"});
  // The focus moves to Job Details when nothing has it.
  EXPECT_TRUE(window_.Called("SetFocusTo 1004 quiet"));
  // Resources: a missing medium listed once; staples.
  Receive(JobStatus("held", "<resources mediumType='4' mediumColor='0' mediumFeedSize='279' mediumCrossFeedSize='216' available='no' />"));
  Receive(JobStatus("held", "<resources mediumType='4' mediumColor='0' mediumFeedSize='279' mediumCrossFeedSize='216' available='no' />"));
  Receive(JobStatus("held", "<resources staples='yes' available='NO' />"));
  EXPECT_EQ(model_->m_requiredResources.media.size(), 1u);
  EXPECT_TRUE(model_->m_requiredResources.staples.required);
  EXPECT_FALSE(model_->m_requiredResources.staples.present);
  // While scanning, availability is not read.
  Receive(JobStatus("scanning", "<resources tray='3' available='no' />"));
  EXPECT_TRUE(model_->m_requiredResources.trays[3].required);
  EXPECT_TRUE(model_->m_requiredResources.trays[3].present);
}

// The bridge reports a job it observes (one the copier's answers do not prove its session's) with
// observed='yes' on each status: the job is marked so while its statuses say it, and a status
// without it, or the next job, clears it.
TEST_F(HandlersTest, AJobTheBridgeObservesIsMarkedFromItsStatus) {
  Build("B");
  model_->m_nJobState = 4;
  const std::string observed = "<details jobid='7' documentid='0' quantity-completed='0' n-originals='0' "
                               "tray-in-use='0' observed='yes' />";
  Receive(JobStatus("pending", observed));
  EXPECT_TRUE(model_->m_jobInfo.observed);
  EXPECT_TRUE(window_.Called("UpdateControls"));
  Receive(JobStatus("printing", Details(1, 1)));
  EXPECT_FALSE(model_->m_jobInfo.observed);
  Receive(JobStatus("printing", observed));
  model_->m_jobInfo.Reset(*texts_);
  EXPECT_FALSE(model_->m_jobInfo.observed) << "the next job";
}

TEST_F(HandlersTest, PauseAnnouncementOnTimer3) {
  model_->m_nJobState = 4;
  Receive(JobStatus("paused", Details(0, 1)));
  ASSERT_TRUE(model_->AnnounceTimerActive());
  EXPECT_TRUE(window_.Called("SpeakMissingResources"));
  model_->OnAnnounceTimer();
  EXPECT_FALSE(model_->AnnounceTimerActive());
  EXPECT_FALSE(model_->m_bPausePending);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<23 <2254>>"});
  // Ended job: tab 0 forced and controls refreshed.
  window_.tab = 1;
  Receive(JobStatus("completed", Details(1, 1)));
  EXPECT_TRUE(window_.Called("SelectTab 0 forced"));
  EXPECT_TRUE(window_.Called("RefreshControls 101"));
}

TEST_F(HandlersTest, BridgeTextIsSpokenLiterally) {
  // A word from the bridge with markup characters reaches the voice escaped.
  model_->m_nJobState = 4;
  model_->m_jobInfo.jobId = 1;
  Build("B", false);
  model_->m_nJobState = 3;
  Receive(Msg("<machine-message type='job-validation'><job-validation><details jobid='1' jve='5' /></job-validation></machine-message>"));
  auto said = Spoken();
  ASSERT_EQ(said.size(), 1u);
  std::string ssml;
  EXPECT_TRUE(speech::SapiToSsml(said[0], ssml)) << said[0];
}

// Category, priority, purge mode and display seconds of what each message says; flush shows as
// the queued speech of the category that it drops.
TEST_F(HandlersTest, SpeechValues) {
  const struct {
    const char* name;
    int jobState;
    std::string message;
    std::vector<std::string> said;
  } rows[] = {
      {"err-return", 4, ErrReturn(1003, "FlushCopyJob", "Error while running job"), {"<98> | 6 80 1 10"}},
      {"job-validation", 3,
       Msg("<machine-message type='job-validation'><job-validation><details jobid='1' jve='1' /></job-validation></machine-message>"),
       {"<69 1 1 <2801>> | 6 80 1 10"}},
      // Refused before the copier numbered it: no number is said.
      {"job-validation unnumbered", 3,
       Msg("<machine-message type='job-validation'><job-validation><details jobid='0' jve='1' /></job-validation></machine-message>"),
       {"<118 1 <2801>> | 6 80 1 10"}},
      {"completed", 4, JobStatus("completed", Details(1, 1)), {"<3> | 8 40 1 5"}},
      {"cancelled", 4, JobStatus("cancelled", Details(2, 0)), {"<164 2 0 7> | 8 40 1 10"}},
      {"errors", 4, JobStatus("completed - errors", Details(1, 1), " errors='4'"), {"<17> <2600 4> | 8 40 1 10"}},
      {"held", 4, JobStatus("held", Details(1, 1)), {"<23 <2255>> | 8 40 1 0"}},
      {"verbose", 4, JobStatus("printing", Details(1, 1)), {"<22 <2253>> | 8 20 3 0"}},
      {"next original", 1, JobStatus("pending", Details(1, 1)), {"<22 <2250>> | 8 20 3 0", "<113> | 4 20 3 5"}},
      {"copyPolicy", 0, Msg("<machine-message type='copyPolicy' authPolicy='1' account='0' ></machine-message>"),
       {"<105> | 3 60 2 0"}},
      {"triplePolicy", 0, Msg("<machine-message type='triplePolicy' TripleAReturnStatus='0' accountNumber='1' ></machine-message>"),
       {texts_->LoadLanguageString(10158) + " | 4 40 3 0"}},
  };
  for (const auto& r : rows) {
    Build("B");
    model_->m_nJobState = r.jobState;
    Receive(r.message);
    EXPECT_EQ(SpokenWithValues(), r.said) << r.name;
  }
  // A flush drops queued speech of its category: a later completion replaces waiting progress.
  Build("B");
  model_->m_nJobState = 4;
  speech_->SayText("busy", 3, 90, 1, false, 0);
  Receive(JobStatus("processing", Details(0, 1)));
  Receive(JobStatus("printing", Details(0, 1)));
  Receive(JobStatus("completed", Details(1, 1)));
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"busy | 3 90 1 0", "<3> | 8 40 1 5"}));
  // The timer's pause announcement.
  model_->m_nJobState = 4;
  Receive(JobStatus("paused", Details(1, 1)));
  model_->OnAnnounceTimer();
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<23 <2254>> | 8 40 1 0"});
}
