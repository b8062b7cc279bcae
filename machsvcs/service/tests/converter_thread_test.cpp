// The converter thread of the program: a schema reload asked of it is done on that thread, between
// requests, and the asker hears when it is done.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CLibConn.h"
#include "RequestRender.h"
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

}  // namespace
