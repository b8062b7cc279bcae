// The application object's program-wide rules: the profile from the brand letter, the idle rule,
// the bridge start, and the start-up of the program in-process with a recorded bridge start.
#include <QMessageBox>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WindowsFixture.h"
#include "ui/StatusPane.h"
#include "ui/TolviShell.h"

namespace uitest {
namespace {

class ShellTest : public WindowsFixture {};

TEST_F(ShellTest, TheBrandLetterChoosesTheProfile) {
  struct Case {
    const char* brand;
    ui::Family family;
    const char* log;
    unsigned type;
  } cases[] = {
      {"B", ui::Family::Quarn, "Configuring for quarn", LOG_TYPE_TRACE},
      {"L", ui::Family::Ferlo, "Configuring for ferlo", LOG_TYPE_TRACE},
      {"S", ui::Family::Talmo, "Configuring for talmo", LOG_TYPE_TRACE},
      {"A", ui::Family::Drust, "Configuring for DRUST", LOG_TYPE_TRACE},
      {"P", ui::Family::Wexal, "Configuring for Wexal.", LOG_TYPE_TRACE},
      {"X", ui::Family::Pradow, "Configuring for Pradow.", LOG_TYPE_TRACE},
      {"J", ui::Family::Ostel, "Configuring for Ostel.", LOG_TYPE_TRACE},
      {"R", ui::Family::Quarn, "Configuring for Solvik.", LOG_TYPE_TRACE},
      {"N", ui::Family::Hembry, "Configuring for Hembry.", LOG_TYPE_TRACE},
      {"M", ui::Family::Civra, "Configuring for Civra.", LOG_TYPE_TRACE},
      {"b", ui::Family::Quarn, "Unrecognized machine brand identifier - b", LOG_TYPE_ERROR},
      {"LX", ui::Family::Quarn, "Unrecognized machine brand identifier - LX", LOG_TYPE_ERROR},
      {"", ui::Family::Quarn, "Unrecognized machine brand identifier - ", LOG_TYPE_ERROR},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto machine = ui::ConfigureMachine(c.brand, app_);
    EXPECT_EQ(machine->GetFamily(), c.family) << c.brand;
    EXPECT_TRUE(log.Has(c.log, c.type)) << c.brand << "\n" << log.All();
    if (c.type == LOG_TYPE_ERROR) {
      EXPECT_FALSE(log.Has("Configuring")) << c.brand;
    }
  }
}

TEST_F(ShellTest, IdleComesAfterThreeMinutesAndTheNextKeyOnlyEndsIt) {
  uint32_t now = 0xFFFF0000u;  // near the wrap: the difference counts, not the value
  tolvi_->m_tick = [&] { return now; };
  tolvi_->m_dwLastInput = now;
  ui::CStatusPane pane(app_);
  pane.m_tick = [&] { return now; };
  tolvi_->m_pStatusPane = &pane;
  TestDialog* main = Open(ui::CTolviApp::kMainTemplate);
  TestDialog* sub = Open(ui::CTolviApp::kPreferencesTemplate);
  Spoken();

  now += ui::CTolviApp::kIdleMs;
  tolvi_->CheckIdle();
  EXPECT_FALSE(tolvi_->m_bIdle);
  now += 1;
  tolvi_->CheckIdle();
  EXPECT_TRUE(tolvi_->m_bIdle);
  EXPECT_EQ(pane.RowText(ui::CStatusPane::kMessageRow), "<89>");
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<89> | 3 60 1 0"});
  now += 60000;
  tolvi_->CheckIdle();  // once per idle period
  EXPECT_TRUE(Spoken().empty());

  // The key that ends it does nothing else: the list keeps its item.
  const int before = sub->list->currentIndex();
  Key(Qt::Key_Down);
  EXPECT_FALSE(tolvi_->m_bIdle);
  EXPECT_EQ(sub->list->currentIndex(), before);
  EXPECT_FALSE(sub->isVisible());
  EXPECT_EQ(main->calls, (std::vector<std::string>{"ResetJobSettings", "SaySystemStatus"}));
  EXPECT_EQ(pane.RowText(ui::CStatusPane::kMessageRow), "");
  EXPECT_EQ(SpokenWithValues(), std::vector<std::string>{"<88> | 3 60 1 10"});

  // Input counts from then on.
  now += ui::CTolviApp::kIdleMs - 5000;
  main->activateWindow();
  Focus(main->list);
  Key(Qt::Key_Down);
  EXPECT_EQ(main->list->currentIndex(), 1);
  now += 6000;
  tolvi_->CheckIdle();
  EXPECT_FALSE(tolvi_->m_bIdle);
}

TEST_F(ShellTest, TheIdleCountStartsWithTheProgram) {
  // A clock that has run for hours before Tolvi started gives no idle notice at the first test.
  tolvi_.reset();
  ui::CTolviApp app(app_);
  EXPECT_FALSE(app.m_bIdle);
  app.CheckIdle();
  EXPECT_FALSE(app.m_bIdle);
}

TEST_F(ShellTest, TheBridgeStartIsLoggedAndAFailureNamesTheError) {
  LogCapture log;
  int starts = 0;
  tolvi_->m_startBridge = [&] { return ++starts > 0; };
  EXPECT_TRUE(tolvi_->StartHalbrinClient());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(log.Has("Starting HalbrinClient", LOG_TYPE_TRACE));
  // The test program's folder holds no bridge.
  tolvi_->m_startBridge = nullptr;
  EXPECT_FALSE(tolvi_->StartHalbrinClient());
  EXPECT_TRUE(log.Has("Couldn't start 508 client, error code 2", LOG_TYPE_ERROR)) << log.All();
}

// The bridge started at the program's start has not yet been reached when the connect timer
// starts another, which finds it running and ends at once: the first stays the one started, so
// that a close before the first connection still ends it; once it has ended, the next is taken.
TEST_F(ShellTest, ABridgeStartThatEndsAtOnceLeavesTheRunningOneTheStartedOne) {
  const auto child = [](bool lasts) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (lasts) ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t first = child(true);
  ASSERT_GT(first, 0);
  tolvi_->NoteStartedBridge(first);
  const pid_t second = child(false);
  ASSERT_GT(second, 0);
  ASSERT_EQ(::waitpid(second, nullptr, 0), second);
  tolvi_->NoteStartedBridge(second);
  EXPECT_EQ(tolvi_->m_bridgePid, first);
  EXPECT_TRUE(tolvi_->StartedBridgeRuns());
  EXPECT_FALSE(tolvi_->StartedBridgeEnded());

  ::kill(first, SIGKILL);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  EXPECT_TRUE(tolvi_->StartedBridgeEnded());
  const pid_t third = child(true);
  ASSERT_GT(third, 0);
  tolvi_->NoteStartedBridge(third);
  EXPECT_EQ(tolvi_->m_bridgePid, third);
  EXPECT_TRUE(tolvi_->StartedBridgeRuns());
  ::kill(third, SIGKILL);
  ::waitpid(third, nullptr, 0);
}

// The program's start-up in this process, with the bridge start recorded.
class ProgramTest : public UiFixture {
 protected:
  void SetUp() override {
    EnsureQApplication();
    UiFixture::SetUp();
    fs::create_directories(dir_ / "rt");
    fs::permissions(dir_ / "rt", fs::perms::owner_all);
  }
};

TEST_F(ProgramTest, StartUpStartsTheBridgeBeforeTheVoiceAndChoosesTheProfile) {
  std::ofstream(dir_ / "508conf.xml") << "<Configuration Brand=\"N\"/>\n";
  LogCapture log;
  ui::CTolviProgram* self = nullptr;
  ui::CTolviApp* windowApp = nullptr;
  ui::CTolviProgram program({COPIER_BIN_DIR, (dir_ / "rt").string(), (dir_ / "508conf.xml").string()},
                            [&](ui::CTolviApp& app) {
                              windowApp = &app;
                              return std::make_unique<QWidget>();
                            });
  self = &program;
  std::vector<std::string> order;
  auto* voice = new FakeVoice;
  ASSERT_TRUE(program.InitInstance(
      [&] {
        order.push_back(self->Data().m_pSpeech ? "bridge after voice" : "bridge");
        return true;
      },
      [&] {
        order.push_back("voice");
        return std::unique_ptr<speech::Voice>(voice);
      }));
  EXPECT_EQ(order, (std::vector<std::string>{"bridge", "voice"}));
  EXPECT_EQ(windowApp, program.App());
  EXPECT_EQ(program.Data().Machine().GetFamily(), ui::Family::Hembry);
  EXPECT_TRUE(log.Has("Configuring for Hembry."));
  EXPECT_EQ(voice->volume, program.Data().m_pOptions->m_bSpeech ? 100 : 0);  // the options set it
  EXPECT_TRUE(fs::exists(dir_ / "rt" / "Tolvi.sock"));
  // The application font is kept for the controls the language names; Qt's default stays.
  EXPECT_EQ(ui::ApplicationFont().family(), "Arial Black");
  EXPECT_EQ(ui::ApplicationFont().pixelSize(), 19);
  EXPECT_NE(QApplication::font().family(), "Arial Black");
  program.ExitInstance();
}

TEST_F(ProgramTest, AMissingTextIsShownInAMessageBox) {
  std::ofstream(dir_ / "508conf.xml") << "<Configuration Brand=\"B\"/>\n";
  ui::CTolviProgram program({COPIER_BIN_DIR, (dir_ / "rt").string(), (dir_ / "508conf.xml").string()},
                            [&](ui::CTolviApp&) { return std::make_unique<QWidget>(); });
  ASSERT_TRUE(program.InitInstance([] { return true; }, [] { return std::make_unique<FakeVoice>(); }));
  auto boxes = [] {
    std::vector<QMessageBox*> b;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) b.push_back(m);
    return b;
  };
  std::string s;
  program.Data().Texts().LoadIniString(99999, s, true);
  program.Data().Texts().LoadIniString(99999, s, true);  // the same key straight after: once
  EXPECT_TRUE(boxes().empty());  // never inside the lookup
  QApplication::processEvents();
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0]->text().contains("99999"));
  EXPECT_TRUE(shown[0]->text().contains("Tolvi.ini"));
  shown[0]->close();
  QApplication::processEvents();
  EXPECT_TRUE(boxes().empty());
  program.ExitInstance();
}

}  // namespace
}  // namespace uitest
