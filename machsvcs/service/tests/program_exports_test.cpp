// The program TarnelMachSvcs exports the fourteen XDR primitives.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DynamicExports.h"

// Takes the export names of the built program, keeps those that begin with Xdr and compares them
// as one set, so a missing primitive and an extra Xdr name both fail while other exports are left
// out.
TEST(ProgramExports, TheFourteenXdrPrimitives) {
  const std::optional<std::set<std::string>> names = DynamicExports(TARNEL_MACHSVCS);
  ASSERT_TRUE(names.has_value());
  std::set<std::string> primitives;
  for (const std::string& n : *names)
    if (n.rfind("Xdr", 0) == 0) primitives.insert(n);
  EXPECT_EQ(primitives, (std::set<std::string>{"XdrBoolean", "XdrEnum", "XdrFloat", "XdrInteger", "XdrLongFloat",
                                               "XdrLongInteger", "XdrLongNatural", "XdrLongNatural2", "XdrNatural",
                                               "XdrShortInteger", "XdrShortNatural", "XdrString", "XdrUINT",
                                               "XdrVoid"}));
}
