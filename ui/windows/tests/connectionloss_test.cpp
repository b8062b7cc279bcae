// The copier stops responding under the user: the keys go to Exit, which then asks before it
// closes; the About window closes as the dialogs over the main dialog do.
#include <QTimer>

#include "MainDialogFixture.h"
#include "PeerSession.h"
#include "ui/About.h"

namespace uitest {
namespace {

class ConnectionLossTest : public MainDialogFixture {
 protected:
  // A peer's message, as the socket hands it over.
  void Receive(std::string text) {
    for (size_t p; (p = text.find("\\n")) != std::string::npos;) text.replace(p, 2, "\n");
    dlg_->Model().ProcessReceivedData(text);
    QApplication::processEvents();
  }
  void NotResponding() { Receive(kPeerNotResponding); }
  static bool Has(const std::vector<std::string>& said, const std::string& text) {
    for (const std::string& s : said)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
};

// Enter on Exit closes Tolvi at once unless the program moved the keys there (the copier stopped
// responding) and the user has not moved them since: then the first press asks for a second.
TEST_F(ConnectionLossTest, ExitGivenTheKeysByTheProgramAsksFirst) {
  const struct {
    const char* name;
    bool lost;         // the copier stops responding while Quantity has the keys
    bool userReturns;  // then the user goes to Help and back to Exit
    bool asks;         // the first press asks
  } cases[] = {
      {"Exit as the dialog starts", false, false, false},
      {"keys moved to Exit by the loss", true, false, true},
      {"keys moved back to Exit by the user", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.lost);
    if (c.lost) {
      FocusOn(D::kQuantity);
      NotResponding();
      ASSERT_EQ(Focused(), D::kExit);
    }
    if (c.userReturns) {
      FocusOn(D::kHelp);
      FocusOn(D::kExit);
    }
    ASSERT_EQ(Focused(), D::kExit);
    Spoken();
    Key(Qt::Key_Return);
    EXPECT_EQ(dlg_->Closing(), !c.asks);
    const std::vector<std::string> said = Spoken();
    EXPECT_EQ(Has(said, "<124>"), c.asks);
    EXPECT_EQ(Has(said, "<59>"), !c.asks);
    if (c.asks) {
      Key(Qt::Key_Return);
      EXPECT_TRUE(dlg_->Closing());
      EXPECT_TRUE(Has(Spoken(), "<59>"));
    }
    dlg_.reset();
  }
}

// A program of the PC stops answering between jobs, then answers again: the keys, moved to Exit
// unsaid, come back to the control the user was on with nothing said of it; where the user heard
// another control meanwhile, the move back is said, once.
TEST_F(ConnectionLossTest, TheKeysBackAfterAProgramOfThePCAnswersAgainAreSaidOnlyWhereTheyMoved) {
  const std::string chainSilent =
      "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n"
      "    <machine-status status='not-responding' cause='chain' />\\n</machine-message>\\n";
  const struct {
    const char* name;
    bool userHearsExit;  // during the silence the user goes to Help and back to Exit
    int said;            // focus announcements once the chain answers
  } cases[] = {
      {"the user stays", false, 0},
      {"the user heard Exit", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dlg_.reset();
    Open();
    FocusOn(D::kQuantity);
    Receive(chainSilent);
    ASSERT_EQ(dlg_->Model().m_nConnectionState, 6);
    ASSERT_EQ(Focused(), D::kExit);
    if (c.userHearsExit) {
      FocusOn(D::kHelp);
      FocusOn(D::kExit);
    }
    Spoken();
    Receive(kPeerReady);
    Receive(kPeerConfig);
    ASSERT_EQ(dlg_->Model().m_nConnectionState, 5);
    EXPECT_EQ(Focused(), D::kQuantity);
    const std::vector<std::string> said = Spoken();
    const auto announced = std::count_if(said.begin(), said.end(), [](const std::string& s) {
      return s.find("<silence msec='300'/>") != std::string::npos;
    });
    EXPECT_EQ(announced, c.said) << ::testing::PrintToString(said);
  }
}

// About open when the copier stops responding: it closes, and the keys are on Exit, said so.
TEST_F(ConnectionLossTest, AboutClosesWhenTheCopierStopsResponding) {
  Open();
  FocusOn(D::kQuantity);
  bool opened = false, stayed = false;
  std::vector<std::string> said;
  QTimer::singleShot(0, [&] {
    auto* about = dynamic_cast<ui::CAboutDlg*>(QApplication::activeModalWidget());
    if (about == nullptr) return;
    opened = true;
    Spoken();
    NotResponding();
    said = Spoken();
    stayed = about->isVisible();
    if (stayed) about->reject();
  });
  dlg_->Hooks().runAbout();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(stayed);
  QApplication::processEvents();
  for (const std::string& s : Spoken()) said.push_back(s);
  // The window's keys go to Exit once it is active again.
  EXPECT_EQ(dlg_->focusWidget(), Ctl(D::kExit));
  EXPECT_TRUE(Has(said, "Exit")) << ::testing::PrintToString(said);
}

}  // namespace
}  // namespace uitest
