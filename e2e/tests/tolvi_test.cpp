// Tolvi over the whole chain, as its user meets it: keys typed into its window, what it says, and
// what the copier did.
#include <gtest/gtest.h>

#include "Run.h"

namespace {

using E2eTolvi = e2e::RunTest;

// Closed by the window's close button once the copier is ready: Tolvi ends, and with it every
// process of the chain, leaving nothing stale.
TEST_F(E2eTolvi, ClosingTheWindowEndsTheWholeChain) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_GE(TheRun().WaitUtterance("The copier is ready to copy."), 0);
  std::string error;
  ASSERT_TRUE(TheRun().CloseTolvi(&error)) << error;
  EXPECT_EQ(TheRun().WaitTolvi(), 0);
  std::string left;
  EXPECT_TRUE(TheRun().CheckEnd(&left)) << left;
}

}  // namespace
