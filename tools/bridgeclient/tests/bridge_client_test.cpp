// The client's message splitting, request names and script parsing.
#include "BridgeClient.h"

#include <gtest/gtest.h>

#include "BridgeProtocol.h"

namespace {

TEST(MessageSplitterTest, SplitsAtEachDeclarationAcrossReads) {
  MessageSplitter s;
  const std::string a = "<?xml version='1.0' ?>\n<Ping!/>";
  const std::string b = "<?xml version='1.0' ?>\n<info>\n    <power-saver>0</power-saver>\n</info>\n";
  EXPECT_TRUE(s.Add(a.substr(0, 10)).empty());
  EXPECT_TRUE(s.Add(a.substr(10)).empty());
  std::vector<std::string> got = s.Add(b + b.substr(0, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], a);
  // A declaration split across reads is found once whole.
  got = s.Add(b.substr(3) + a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], b);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(s.Flush(), a);
  EXPECT_EQ(s.Flush(), "");
}

// The bridge says the machine's status before it answers a Ping: a step after the Ping's answer
// still finds the status; a message is taken once.
TEST(InboxTest, TakesEachMessageOnceInAnyOrder) {
  Inbox in;
  auto holding = [](const std::string& text) { return [text](const std::string& m) { return m.find(text) != std::string::npos; }; };
  in.Add("<machine-message type='machine-status' status='ready'/>");
  in.Add("<Ping!/>");
  in.Add("<machine-message type='machine-status' status='not-responding'/>");
  EXPECT_TRUE(in.Take(holding("<Ping!/>")));
  EXPECT_TRUE(in.Take(holding("status='ready'")));
  EXPECT_FALSE(in.Take(holding("<Ping!/>")));
  EXPECT_TRUE(in.Take(holding("type='machine-status'")));  // the one not taken yet
  EXPECT_FALSE(in.Take(holding("type='machine-status'")));
  EXPECT_TRUE(in.Any("status='ready'"));  // taken messages still count as received
  EXPECT_FALSE(in.Any("<info>"));
}

TEST(BuildRequestTest, NamesAndRawText) {
  EXPECT_EQ(BuildRequest({"Ping"}), MakeSimpleRequest("Ping"));
  EXPECT_EQ(BuildRequest({"paper-tray-config", "1", "297", "210", "2", "3"}), MakePaperTrayConfigRequest(1, 297, 210, 2, 3));
  EXPECT_EQ(BuildRequest({"triplea-account", "12'4"}), MakeTripleAAccountRequest("12'4"));
  EXPECT_EQ(BuildRequest({"raw", "a\\nb\\0c"}), std::string("a\nb\0c", 5));
  EXPECT_EQ(BuildRequest({"nonsense"}), "");
}

TEST(ParseScriptTest, StepsAndErrors) {
  std::vector<Step> steps;
  std::string error;
  ASSERT_TRUE(ParseScript("# comment\nsend Ping\n\nexpect <Ping!/>\ntype machine-status\nsend raw <a b='1'/>\nclose\n", &steps,
                          &error));
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].kind, Step::Send);
  EXPECT_EQ(steps[1].kind, Step::Expect);
  EXPECT_EQ(steps[1].words[0], "<Ping!/>");
  EXPECT_EQ(steps[2].kind, Step::ExpectType);
  EXPECT_EQ(BuildRequest(steps[3].words), "<a b='1'/>");
  EXPECT_EQ(steps[4].kind, Step::Close);
  steps.clear();
  EXPECT_FALSE(ParseScript("send Nonsense\n", &steps, &error));
  EXPECT_NE(error.find("line 1"), std::string::npos);
  EXPECT_FALSE(ParseScript("jump\n", &steps, &error));
  EXPECT_FALSE(ParseScript("expect\n", &steps, &error));
}

}  // namespace
