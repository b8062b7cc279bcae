// The program TarnelMachSvcs exports the fourteen XDR primitives.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

TEST(ProgramExports, TheFourteenXdrPrimitives) {
  const std::string cmd = std::string("nm -D --defined-only ") + TARNEL_MACHSVCS;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream ls(line);
    std::string address, kind, name;
    if (ls >> address >> kind >> name && name.rfind("Xdr", 0) == 0) exported.insert(name);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(exported, (std::set<std::string>{"XdrBoolean", "XdrEnum", "XdrFloat", "XdrInteger", "XdrLongFloat",
                                             "XdrLongInteger", "XdrLongNatural", "XdrLongNatural2", "XdrNatural",
                                             "XdrShortInteger", "XdrShortNatural", "XdrString", "XdrUINT", "XdrVoid"}));
}
