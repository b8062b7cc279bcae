// The session against the real chain (router, machine services, copier-sim): the status lists,
// an empty PIN, an answer nobody takes, a UI closing while messages go out, and the copier's
// link lost and restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ChainTest.h"

namespace {

using SessionChain = ChainTest;

// The status-messages the UI heard, in order, as "state chain-link-extension".
std::vector<std::string> Statuses(const std::string& output) {
  std::vector<std::string> out;
  const std::string mark = "<status-message chain='";
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    const size_t end = output.find("/>", at);
    const std::string m = output.substr(at, end - at);
    auto attr = [&m](const std::string& name) {
      const size_t a = m.find(" " + name + "='");
      if (a == std::string::npos) return std::string("?");
      const size_t from = a + name.size() + 3;
      return m.substr(from, m.find('\'', from) - from);
    };
    out.push_back(attr("state") + " " + attr("chain") + "-" + attr("link") + "-" + attr("extension"));
  }
  return out;
}

// The statuses with each run of clear-alls kept once (a refresh clears, and so does its list).
std::string Collapsed(const std::vector<std::string>& v) {
  std::string out, last;
  for (const std::string& s : v) {
    if (s == last && s.rfind("clearall", 0) == 0) continue;
    out += (out.empty() ? "" : ", ") + s;
    last = s;
  }
  return out;
}

using chain::RecordWith;

// A copier asleep from the start: its power-saver status (01-500) is in the list asked for at the
// connection and again at refresh-status; each list is a clear-all, then the status set.
TEST_F(SessionChain, StatusListsReachTheUi) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "slow-to-wake", "--wake-delay-ms", "600000"}}));
  TestProcess& ui = Chain().Client({"expect status='ready'",
                                    "expect chain='1' link='500' extension='0' state='SCSset'",
                                    "send refresh-status", "expect state='clearall'",
                                    "expect chain='1' link='500' extension='0' state='SCSset'", "close"});
  ASSERT_EQ(ui.Wait(), 0) << ui.Output();
  // Each list: clear-all, then the status (the connection may be reported twice at the start).
  const std::string heard = Collapsed(Statuses(ui.Output()));
  const std::string pair = "clearall 0-0-0, SCSset 1-500-0";
  EXPECT_TRUE(heard == pair + ", " + pair || heard == pair + ", " + pair + ", " + pair) << heard;
  EXPECT_FALSE(RecordWith(Chain().Records(), "Unknown response type", "ListStatusesXFerData"));
}

// An awake copier has no status: each list is a lone clear-all.
TEST_F(SessionChain, AnEmptyStatusListIsALoneClearAll) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({"expect status='ready'", "send refresh-status", "sleep 600000"});
  // Both lists answered and read (the connection's and the refresh's).
  ASSERT_TRUE(chain::WaitUntil([&] { return chain::Count(Chain().Records(), "0 elements in list") >= 2; }, 120000))
      << Chain().Records();
  ASSERT_TRUE(chain::WaitUntil([&] {
    ui.WaitOutput("\x01never", 50);  // reads what came
    return chain::Count(ui.Output(), "state='clearall'") >= 4;
  })) << ui.Output();
  EXPECT_EQ(Collapsed(Statuses(ui.Output())), "clearall 0-0-0") << ui.Output();
  EXPECT_FALSE(RecordWith(Chain().Records(), "Unknown response type", "ListStatusesXFerData"));
  ui.Kill();  // the UI goes away
  EXPECT_EQ(Chain().WaitBridge(), 0);
}

// An empty PIN is asked for as such and answered: no account.
TEST_F(SessionChain, AnEmptyPinGetsItsTriplePolicy) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({"expect status='ready'", "send triplea-account",
                                    "expect type='triplePolicy' TripleAReturnStatus='1' accountNumber='0'",
                                    "absent type='err-return'", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_NE(Chain().SimRecord().find("name=\"TripleAGetAccountV1\""), std::string::npos) << Chain().SimRecord();
}

// An answer no receiver takes that holds an Errors element (the copier's answer to the status list
// does not decode) reaches the UI as err-return 2 with the error's description; the session's own
// status list at the connection, failed the same way, is only logged.
TEST_F(SessionChain, AnErrorsAnswerNobodyTakesIsErrReturnTwo) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "SMListStatusesV1=undecodable"}}));
  TestProcess& ui =
      Chain().Client({"expect status='ready'", "send refresh-status", "expect <errorId>2</errorId>",
                      "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(chain::Count(ui.Output(), "<errorId>2</errorId>"), 1u) << ui.Output();
  EXPECT_TRUE(chain::WaitUntil(
      [&] {
        return Chain().Records().find("a request of the session's own failed") != std::string::npos;
      },
      60000));
  EXPECT_NE(ui.Output().find("<errorFunction>Main</errorFunction>"), std::string::npos) << ui.Output();
  EXPECT_NE(ui.Output().find("Processing Error"), std::string::npos) << ui.Output();
}

// A UI that closes while its session sends a burst of messages (each refresh-status is a clear-all
// and a list; each unknown request an err-return): the bridge ends cleanly every time, and with it
// the router and machine services.
TEST_F(SessionChain, AUiClosingDuringABurstOfMessagesEndsTheChainCleanly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartChain({.logViewer = false}));
    auto ui = std::make_unique<chain::UiSocket>();
    ASSERT_TRUE(ui->Connect(Chain().Port(), 60000));
    ASSERT_TRUE(ui->WaitCount("status='ready'", 1, 120000)) << ui->Received();
    std::string burst;
    for (int i = 0; i < 200; ++i) {
      burst += "<client-request request-type='refresh-status'>\n<refresh-status/>\n</client-request>\n";
      burst += std::string(1, '\0');
      burst += "<client-request request-type='x'>\n<unknown-" + std::to_string(i) + "/>\n</client-request>\n";
      burst += std::string(1, '\0');
    }
    ASSERT_TRUE(ui->SendBytes(burst));
    ASSERT_TRUE(ui->WaitCount("Unrecognized client request", 20, 120000)) << ui->Received().size();
    ui.reset();  // the UI closes
    const int code = Chain().WaitBridge();
    EXPECT_EQ(code, 0) << "HalbrinClient " << (code < 0 ? "did not end" : "ended with exit status " + std::to_string(code))
                       << " after the UI closed; its output (a sanitizer's report there):\n"
                       << chain::ReadFile(Chain().Folder() + "/bridge.out");
    EXPECT_TRUE(Chain().WaitAllGone());
    if (HasFailure()) return;
    chain_->Stop();
  }
}

class SessionChainOverLink : public ChainTest, public ::testing::WithParamInterface<chain::Link> {};

// copier-sim's link-loss scenario: the copier stops answering at its third request and the link
// goes, while machine services is still making the connection. The UI hears the copier not
// responding; once the link is back, the connection is made and the copier is ready.
TEST_P(SessionChainOverLink, LinkLossScenarioIsHeardAndTheLinkComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.link = GetParam(), .simArgs = {"--scenario", "link-loss"}}));
  TestProcess& ui = Chain().Client({"expect status='not-responding'", "expect status='ready'", "send Ping",
                                    "expect <Ping!/>", "send power-saver-query", "expect <power-saver>0</power-saver>",
                                    "close"},
                                   240000);
  ASSERT_TRUE(ui.WaitOutput("status='not-responding'", 180000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  EXPECT_EQ(ui.Wait(240000), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

INSTANTIATE_TEST_SUITE_P(Links, SessionChainOverLink, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "Usb" : "Serial"; });

}  // namespace
