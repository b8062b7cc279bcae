/*
 * Checks that a CWinApp is reachable through AfxGetApp just while it lives, and that a settings
 * line without a key yields one error record while reads still work.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/App.h"
#include "common/Logger.h"
#include "platform/profile.h"

TEST(App, RegistersItselfWithItsThread) {
  EXPECT_EQ(AfxGetApp(), nullptr);
  {
    CWinApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(app.GetMainThreadId(), win::GetCurrentThreadId());
    EXPECT_EQ(app.GetMainWnd(), nullptr);
  }
  EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST(App, MalformedSettingsFileGivesDefaultsAndAnErrorRecord) {
  std::vector<common::LogRecordView> records;
  common::SetLogHook([&](const common::LogRecordView& r) { records.push_back(r); });
  std::string path = "/tmp/app_test_" + std::to_string(::getpid()) + ".ini";
  std::ofstream(path) << "[Section]\n=this line has no key\nKey=5\n";
  {
    CWinApp app;
    // 3 is the default passed in, returned because the key is absent.
    EXPECT_EQ(win::GetPrivateProfileInt("Section", "Missing", 3, path.c_str()), 3u);
  }
  std::remove(path.c_str());
  common::SetLogHook(nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, LOG_TYPE_ERROR);
  EXPECT_NE(records[0].info.find("line 2"), std::string::npos);
}
