// The copier's link lost and given back at varied moments, over serial and USB: each time Tolvi's
// user hears the copier ready to copy again, and a job typed at the keyboard completes.
#include <gtest/gtest.h>

#include "Run.h"
#include "linkreturn.h"

namespace {

class E2eLinkReturn : public e2e::RunTest, public ::testing::WithParamInterface<chain::Link> {};

TEST_P(E2eLinkReturn, EveryReturnEndsReadyToCopyAndAJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam()}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
  // One return at each moment; bench/linkreturn runs the long form.
  for (linkreturn::Moment moment : linkreturn::kMoments) {
    SCOPED_TRACE(linkreturn::Name(moment));
    ASSERT_EQ(linkreturn::LoseAndReturn(run, moment), "");
  }
  std::string error;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  std::string left;
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

INSTANTIATE_TEST_SUITE_P(Links, E2eLinkReturn, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "usb" : "serial"; });

}  // namespace
