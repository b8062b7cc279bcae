// The converter thread of the program: a schema reload asked of it is done on that thread, between
// requests, and the asker hears when it is done.
#include <gtest/gtest.h>

#include <memory>

#include "CLibConn.h"
#include "RequestRender.h"

namespace {

TEST(ConverterThread, ReloadsItsSchemasWhenAsked) {
  request_render::CapturingHost host;
  CConvertFromXml converter(&host, COPIER_BIN_DIR);
  EXPECT_TRUE(converter.ReloadSchemas());
  // Between requests: a request before and after it goes through the same thread.
  EXPECT_TRUE(converter.PostInFromCore("<TarnelDoc/>"));
  EXPECT_TRUE(converter.ReloadSchemas());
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
