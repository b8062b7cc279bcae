// The converter thread of the program: a schema reload asked of it is done on that thread, between
// requests, and the asker hears when it is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CLibConn.h"
#include "RequestRender.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "platform/test_time.h"
#include "service/CallData.h"

namespace {

namespace fs = std::filesystem;

// Keeps the request type of each call the converter thread makes, for the test's thread to wait on.
struct CallLog : request_render::CapturingHost {
  bool Call(const std::string& name, devlink::RpcNotify* notify, const uint8_t*, uint32_t) override {
    delete notify;
    {
      std::lock_guard<std::mutex> hold(lock);
      names.push_back(name);
    }
    wake.notify_all();
    return true;
  }
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait_for(hold, std::chrono::milliseconds(win::TestLimit(60000)), [&] { return names.size() >= count; });
    return names;
  }
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::string> names;
};

std::string Request(const std::string& type) {
  return "<TarnelDoc>\r\n\t<TarnelRequest xmlns:kivoreq = \"" + type + ".xsd\">\r\n\t\t<kivoreq:RequestType>" + type +
         "</kivoreq:RequestType>\r\n\t\t<kivoreq:ParameterList><n>7</n></kivoreq:ParameterList>\r\n\t</TarnelRequest>\r\n"
         "</TarnelDoc>\r\n";
}

class ConverterThread : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/converter-thread-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    api_ = pattern;
    fs::create_directories(fs::path(api_) / "Schemas");
    for (const char* name : {"FirstCallV1", "SecondCallV1"}) {
      std::ofstream(api_ + "/Schemas/" + name + ".xsd")
          << "<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\""
          << name << ".xsd\" xmlns=\"" << name << ".xsd\"><xs:element name=\"RequestType\" type=\"xs:string\"/>"
          << "<xs:complexType name=\"P\"><xs:sequence><xs:element name=\"n\" type=\"xs:unsignedInt\"/></xs:sequence>"
             "</xs:complexType><xs:element name=\"ParameterList\" type=\"P\"/></xs:schema>\n";
    }
    ASSERT_TRUE(CCallCatalogue::Process().Parse(
        "FirstCallV1,536870916,1,9,Params,ReturnStatus,\nSecondCallV1,536870916,1,10,Params,ReturnStatus,\n", nullptr));
  }
  void TearDown() override {
    CCallCatalogue::Process().Clear();
    fs::remove_all(api_);
  }
  std::string api_;
};

// A request type's schema is read once, until the reload: after it, a schema that went is missed
// and its request makes no call. The converter takes its texts in order, so the second type's
// call comes after the first type's request was handled.
TEST_F(ConverterThread, ReloadsItsSchemasWhenAsked) {
  CallLog host;
  CConvertFromXml converter(&host, api_);
  ASSERT_TRUE(converter.PostInFromCore(Request("FirstCallV1")));
  ASSERT_EQ(host.WaitFor(1).size(), 1u);
  fs::remove(api_ + "/Schemas/FirstCallV1.xsd");
  ASSERT_TRUE(converter.PostInFromCore(Request("FirstCallV1")));
  ASSERT_EQ(host.WaitFor(2).size(), 2u) << "the schema read before was not kept";
  ASSERT_TRUE(converter.ReloadSchemas());
  ASSERT_TRUE(converter.PostInFromCore(Request("FirstCallV1")));
  ASSERT_TRUE(converter.PostInFromCore(Request("SecondCallV1")));
  const std::vector<std::string> calls = host.WaitFor(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"FirstCallV1", "FirstCallV1", "SecondCallV1"}));
}

// A request of the client whose channel the router marked in its routing block.
std::string FromClient(const std::string& clientId, const std::string& type) {
  std::string doc = Request(type);
  doc.insert(doc.find("\t<TarnelRequest"), "\t<TarnelClientLibInfo>\r\n\t\t<ClientId>" + clientId +
                                               "</ClientId>\r\n\t</TarnelClientLibInfo>\r\n");
  return doc;
}

// Holds the first call until the test lets it go, and keeps the type of each.
struct FirstHeld : CallLog {
  bool Call(const std::string& name, devlink::RpcNotify* notify, const uint8_t* data,
            uint32_t length) override {
    CallLog::Call(name, notify, data, length);
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return released || names.size() > 1; });
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    wake.notify_all();
  }
  bool released = false;
};

// Requests of one client pile up behind the one the converter is on, then another text comes: a
// client's request goes after one more of the many at most, each client's in its order; a text of
// no client's (the router's own) keeps its place after all that came before it.
TEST_F(ConverterThread, TakesTheNextRequestOfEachClientInTurn) {
  constexpr std::size_t kMany = 6;
  const struct {
    const char* name;
    std::string other;
    std::size_t at;  // where its call comes
  } cases[] = {
      {"another client's request", FromClient("0000000B", "SecondCallV1"), 2},
      {"a text of no client's", Request("SecondCallV1"), kMany},
  };
  for (const auto& c : cases) {
    FirstHeld host;
    CConvertFromXml converter(&host, api_);
    ASSERT_TRUE(converter.PostInFromCore(FromClient("0000000A", "FirstCallV1")));
    ASSERT_EQ(host.WaitFor(1).size(), 1u) << c.name;
    for (std::size_t i = 1; i < kMany; ++i)
      ASSERT_TRUE(converter.PostInFromCore(FromClient("0000000A", "FirstCallV1")));
    ASSERT_TRUE(converter.PostInFromCore(c.other));
    host.Release();
    const std::vector<std::string> calls = host.WaitFor(kMany + 1);
    ASSERT_EQ(calls.size(), kMany + 1) << c.name;
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "SecondCallV1") - calls.begin(),
              static_cast<long>(c.at))
        << c.name;
  }
}

// Counts what each client has waiting, takes the router's word of a client's going, and keeps what
// the converter sends back.
struct BoundedHost : FirstHeld {
  ClientBytes* Clients() override { return &bytes; }
  void ClientGone(const std::string& client) override { bytes.Leave(client); }
  bool PostOutFromCore(const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    out.push_back(text);
    return true;
  }
  std::vector<std::string> Out() {
    std::lock_guard<std::mutex> hold(lock);
    return out;
  }
  ClientBytes bytes;
  std::vector<std::string> out;
};

// A client's request of about 1 MiB: white space in its parameter list.
std::string Large(const std::string& clientId, const std::string& type) {
  std::string doc = FromClient(clientId, type);
  doc.insert(doc.find("</kivoreq:ParameterList>"), std::size_t{1} << 20, ' ');
  return doc;
}

// With the converter held on a request, client A sends many large ones: those past its bound are
// refused at once, each answered with 9007 in a text that names the request (its routing block,
// its type) without its parameters; client B's large one is still taken. Then the router says A
// has gone: what A has waiting is dropped, and what A sends later too; none of it is called. A text
// of no client's, taken after all that came before it, shows that nothing of A's came between.
TEST_F(ConverterThread, AClientPastItsBoundIsRefusedAndAGoneClientsTextsAreDropped) {
  BoundedHost host;
  CConvertFromXml converter(&host, api_);
  ASSERT_TRUE(converter.PostInFromCore(FromClient("0000000A", "FirstCallV1")));
  ASSERT_EQ(host.WaitFor(1).size(), 1u);
  constexpr int kLarge = 24;
  for (int i = 0; i < kLarge; ++i) ASSERT_TRUE(converter.PostInFromCore(Large("0000000A", "FirstCallV1")));
  const std::vector<std::string> refused = host.Out();
  ASSERT_GT(refused.size(), 0u);
  EXPECT_LT(refused.size(), static_cast<std::size_t>(kLarge));
  EXPECT_LE(host.bytes.Waiting("0000000A"), ClientBytes::kMaxWaitingBytes);
  for (const std::string& r : refused) {
    EXPECT_LT(r.size(), 4096u);
    EXPECT_NE(r.find("<number>9007</number>"), std::string::npos) << r;
    EXPECT_NE(r.find("<ClientId>0000000A</ClientId>"), std::string::npos) << r;
    EXPECT_NE(r.find("<kivoreq:RequestType>FirstCallV1</kivoreq:RequestType>"), std::string::npos) << r;
    EXPECT_EQ(r.find("<n>7</n>"), std::string::npos) << r;
  }
  ASSERT_TRUE(converter.PostInFromCore(Large("0000000B", "SecondCallV1")));
  EXPECT_EQ(host.Out().size(), refused.size()) << "B was refused for A's";

  ASSERT_TRUE(converter.PostInFromCore(
      "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<ClientId>0000000A</ClientId>\n\t</TarnelClientLibInfo>\n"
      "\t<TarnelRequest>\n\t\t<kivoreq:RequestType>ClientGone</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n"));
  EXPECT_EQ(host.bytes.Waiting("0000000A"), 0u);
  ASSERT_TRUE(converter.PostInFromCore(FromClient("0000000A", "FirstCallV1")));
  ASSERT_TRUE(converter.PostInFromCore(Request("SecondCallV1")));
  host.Release();
  EXPECT_EQ(host.WaitFor(3), (std::vector<std::string>{"FirstCallV1", "SecondCallV1", "SecondCallV1"}));
  EXPECT_EQ(host.Out().size(), refused.size()) << "a gone client's text was answered";
  EXPECT_EQ(host.bytes.Waiting("0000000B"), 0u);
}

// Past the bound over all clients, a client is refused once it holds more than its share: the
// one with the most waiting is refused with 9007 naming that bound, while a client with nothing
// waiting still goes; once a client has gone, what it had waiting leaves the count and another's
// request is taken again.
TEST_F(ConverterThread, PastTheBoundOverAllClientsTheOneWithTheMostIsRefused) {
  BoundedHost host;
  CConvertFromXml converter(&host, api_);
  ASSERT_TRUE(converter.PostInFromCore(FromClient("0000000F", "FirstCallV1")));
  ASSERT_EQ(host.WaitFor(1).size(), 1u);
  // Each within its own bound (14 of 16 MiB); together past the 64 MiB over all.
  constexpr int kEach = 14;
  static_assert(kEach < static_cast<int>(ClientBytes::kMaxWaitingBytes >> 20));
  const std::vector<std::string> clients = {"0000000A", "0000000B", "0000000C", "0000000D"};
  for (const std::string& c : clients) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(converter.PostInFromCore(Large(c, "FirstCallV1")));
  }
  ASSERT_EQ(host.Out().size(), 0u) << "refused before the bound over all was reached";
  const std::size_t before = host.bytes.Total();
  // The fifth may take its share, then is refused.
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(converter.PostInFromCore(Large("0000000E", "FirstCallV1")));
  const std::size_t fifthRefused = host.Out().size();
  EXPECT_GT(fifthRefused, 0u);
  EXPECT_LT(fifthRefused, static_cast<std::size_t>(kEach));
  EXPECT_GT(host.bytes.Total(), before);
  EXPECT_LE(host.bytes.Waiting("0000000E"), ClientBytes::kMaxTotalWaitingBytes / 5);
  // The one with the most is refused; one with nothing waiting goes.
  ASSERT_TRUE(converter.PostInFromCore(Large("0000000A", "FirstCallV1")));
  ASSERT_EQ(host.Out().size(), fifthRefused + 1);
  ASSERT_TRUE(converter.PostInFromCore(FromClient("00000010", "SecondCallV1")));
  EXPECT_EQ(host.Out().size(), fifthRefused + 1) << "a small request was refused for the flooders'";
  const std::string refused = host.Out().back();
  EXPECT_NE(refused.find("<number>9007</number>"), std::string::npos) << refused;
  EXPECT_NE(refused.find("<ClientId>0000000A</ClientId>"), std::string::npos) << refused;
  EXPECT_NE(refused.find("past the bound over all clients of " + std::to_string(ClientBytes::kMaxTotalWaitingBytes) +
                         " bytes"),
            std::string::npos)
      << refused;
  EXPECT_LT(refused.size(), 4096u);

  // B, holding as much as A, is refused too until A has gone.
  ASSERT_TRUE(converter.PostInFromCore(Large("0000000B", "FirstCallV1")));
  ASSERT_EQ(host.Out().size(), fifthRefused + 2);
  const std::size_t withA = host.bytes.Total(), ofA = host.bytes.Waiting("0000000A");
  const auto gone = [&](const std::string& client) {
    return converter.PostInFromCore("<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<ClientId>" + client +
                                    "</ClientId>\n\t</TarnelClientLibInfo>\n\t<TarnelRequest>\n\t\t<kivoreq:"
                                    "RequestType>ClientGone</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n");
  };
  ASSERT_TRUE(gone("0000000A"));
  EXPECT_EQ(host.bytes.Total(), withA - ofA);
  ASSERT_TRUE(converter.PostInFromCore(Large("0000000B", "FirstCallV1")));
  EXPECT_EQ(host.Out().size(), fifthRefused + 2) << "what a gone client had still counted";
  // The rest go too, so that the converter has little left to do before it ends.
  for (const char* c : {"0000000B", "0000000C", "0000000D", "0000000E"}) ASSERT_TRUE(gone(c));
  host.Release();
}

// The road out of the process, its thread held while texts pile up: another client's answer goes
// after one more of the many at most; a text of no client's (a notification) keeps its place after
// all that came before it. With no router attached, each text taken is recorded as not sent, with
// its size, in the order taken.
std::atomic<bool> g_roadHeld{false}, g_roadOpen{false};
void HoldRoad(void*, bool) {
  g_roadHeld = true;
  win::TestWaitUntil([]() -> bool { return g_roadOpen; }, 60000, [] { win::Sleep(1); });
}

TEST(OutputRoad, TakesTheNextTextOfEachClientInTurn) {
  std::mutex lock;
  std::vector<std::size_t> taken;
  common::SetLogHook([&](const common::LogRecordView& r) {
    std::size_t size = 0;
    if (std::sscanf(r.info.c_str(), "Out to ClientLib : a text of %zu bytes was not sent", &size) ==
        1) {
      std::lock_guard<std::mutex> hold(lock);
      taken.push_back(size);
    }
  });
  // One factory for the process, as the program has: the road's slot is registered once.
  static COleObjectSTAFactory factory(win::MakeGuid("{5D0C2B1A-7E3F-4A6B-8C9D-0E1F2A3B4C5D}"),
                                      &CCLibConn::kClass, false, nullptr);
  static win::UINT holdSlot = 0;
  CCLibConn::SetFactory(&factory);
  if (holdSlot == 0) {
    ASSERT_TRUE(factory.RegisterCallback(HoldRoad, &holdSlot));
  }
  win::IDispatch* conn = factory.CreateObjectOnThread();
  ASSERT_NE(conn, nullptr);
  // An answer in its request's text, padded to a size of its own.
  const auto answer = [](const char* clientId, std::size_t size) {
    std::string text =
        clientId == nullptr ? Request("FirstCallV1") : FromClient(clientId, "FirstCallV1");
    text.insert(text.rfind("</TarnelDoc>"), size - text.size(), ' ');
    return text;
  };
  constexpr std::size_t kMany = 6;
  const struct {
    const char* name;
    const char* clientId;  // of the other text; none for a notification
    std::size_t at;        // where it is taken
  } cases[] = {{"another client's answer", "0000000B", 2}, {"a notification", nullptr, kMany}};
  for (const auto& c : cases) {
    g_roadHeld = g_roadOpen = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      taken.clear();
    }
    ASSERT_TRUE(PostOutFromCore(answer("0000000A", 1000)));
    ASSERT_TRUE(win::PostThreadMessage(factory.GetThreadId(), holdSlot, 0, 0));
    win::TestWaitUntil([]() -> bool { return g_roadHeld; }, 60000, [] { win::Sleep(1); });
    ASSERT_TRUE(g_roadHeld);
    for (std::size_t i = 1; i < kMany; ++i)
      ASSERT_TRUE(PostOutFromCore(answer("0000000A", 1000 + i)));
    ASSERT_TRUE(PostOutFromCore(answer(c.clientId, 2000)));
    g_roadOpen = true;
    std::vector<std::size_t> seen;
    win::TestWaitUntil([&] { return seen.size() >= kMany + 1; }, 60000, [&] {
      win::Sleep(1);
      std::lock_guard<std::mutex> hold(lock);
      seen = taken;
    });
    ASSERT_EQ(seen.size(), kMany + 1) << c.name;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), 2000u) - seen.begin(), static_cast<long>(c.at))
        << c.name;
    // Each client's in its order.
    seen.erase(std::find(seen.begin(), seen.end(), 2000u));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.name;
  }
  conn->Release();
  common::SetLogHook(nullptr);
}

// A host whose link state is asked for (on the converter thread) only once the test allows, and
// that says when a session key is asked of it.
win::HANDLE g_release, g_asked, g_reached;
struct HeldHost : request_render::CapturingHost {
  int32_t CommState() override {
    win::SetEvent(g_asked);
    win::WaitForSingleObject(g_release, win::INFINITE);
    return CapturingHost::CommState();
  }
  void GetSessionKey(const std::string&) override { win::SetEvent(g_reached); }
};

// A converter thread held past its limit as the program ends: the converter, and the session
// controller it works for (freed right after it at the end of the program), are not freed under
// it (AddressSanitizer would stop the program at its first touch); the program ends at once, and
// says so.
TEST(ConverterThreadEndDeathTest, AThreadHeldPastItsLimitEndsTheProgramFreeingNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_release = win::CreateEvent(true, false);
        g_asked = win::CreateEvent(true, false);
        g_reached = win::CreateEvent(true, false);
        auto host = std::make_unique<HeldHost>();
        auto converter = std::make_unique<CConvertFromXml>(host.get(), COPIER_BIN_DIR);
        win::SetTimeoutDivisorForTesting(100);  // its end only
        converter->PostInFromCore(
            "<TarnelDoc><TarnelRequest xmlns:kivoreq = \"GetSessionKey.xsd\"><kivoreq:RequestType>"
            "GetSessionKey</kivoreq:RequestType></TarnelRequest></TarnelDoc>");
        win::WaitForSingleObject(g_asked, 60000);
        converter.reset();
        host.reset();
        // Still here: the thread goes on over what was freed.
        win::SetEvent(g_release);
        win::WaitForSingleObject(g_reached, 60000);
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "CConvertFromXml : the converter thread did not end in time");
}

// The program serves no document that could not attach to the router (none runs, and none can be
// started): its creator hears the creation fail rather than get a document whose news goes
// nowhere, and the document's hold on the process is given back.
TEST(Document, OneThatCannotAttachToTheRouterIsNotServed) {
  char folder[] = "/tmp/document-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string table = std::string(folder) + "/classes.tab";
  std::ofstream(table) << "# no router\n";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  const char* classes = std::getenv("OBJLINK_CLASS_TABLE");
  const std::string savedClasses = classes ? classes : "";
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  ::setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
  // The documents of the tests before are released on their factory's thread: gone first.
  win::TestWaitUntil([] { return CAppLock::LockCount() == 0; }, 60000, [] { win::Sleep(1); });
  ASSERT_EQ(CAppLock::LockCount(), 0);
  {
    COleObjectSTAFactory served(win::MakeGuid("{6E1D3C2B-8F40-4B7C-9DAE-1F2A3B4C5D6E}"), &CCLibConn::kAttachedClass,
                                true, nullptr);
    EXPECT_EQ(served.CreateObjectOnThread(), nullptr);
  }
  EXPECT_EQ(CAppLock::LockCount(), 0);
  runtime ? ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  classes ? ::setenv("OBJLINK_CLASS_TABLE", savedClasses.c_str(), 1) : ::unsetenv("OBJLINK_CLASS_TABLE");
  fs::remove_all(folder);
}

}  // namespace
