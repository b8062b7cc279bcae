// The name tables against the device API's generated model (whose enumerations may go on
// past a table's end), and their bounds.
#include "EnumNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "apixdr/XdrTables.h"

using namespace apixdr;

namespace {

const XdrTypeInfo* ModelType(const char* name) {
  uint32_t n = 0;
  const XdrTypeInfo* const* all = XdrAllTypes(&n);
  for (uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(all[i]->name, name) == 0) return all[i];
  }
  return nullptr;
}

struct Table {
  const char* type;
  const char* (*lookup)(unsigned int);
  unsigned first, last;
};

const Table kTables[] = {
    {"EventId", GetEventIdName, 0, 75},
    {"MediumColor", GetMediumColorName, 0, 34},
    {"MediumType", GetMediumTypeName, 0, 49},
    {"SEType", GetSETypeName, 1, 9},
};

TEST(EnumNames, EveryNumberMatchesTheModel) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.type);
    const XdrTypeInfo* info = ModelType(t.type);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->kind, XdrKind::Enum);
    for (unsigned v = t.first; v <= t.last; ++v) {
      const char* ours = t.lookup(v);
      ASSERT_NE(ours, nullptr) << v;
      bool named = false;
      for (uint32_t i = 0; i < info->nameCount; ++i) named |= info->names[i].value == static_cast<int32_t>(v);
      if (named) {
        EXPECT_STREQ(ours, XdrEnumValueName(info, static_cast<int32_t>(v))) << v;
      } else if (std::strcmp(t.type, "MediumType") == 0) {
        EXPECT_STREQ(ours, "undefined") << v;  // the medium types without a name
      }
    }
  }
}

TEST(EnumNames, Bounds) {
  struct Case {
    const char* (*lookup)(unsigned int);
    int number;
    const char* name;
  } cases[] = {
      {GetEventIdName, 75, "OptionStateChangedEvent"}, {GetEventIdName, 76, nullptr},
      {GetEventIdName, -1, nullptr},                    {GetSETypeName, 0, nullptr},
      {GetSETypeName, 9, "Client"},                     {GetSETypeName, 10, nullptr},
      {GetMediumTypeName, 2, "undefined"},              {GetMediumTypeName, 50, nullptr},
      {GetMediumColorName, 34, "MCCustom20"},           {GetMediumColorName, 35, nullptr},
      {GetMediumColorName, -35, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = c.lookup(static_cast<unsigned>(c.number));
    if (!c.name) {
      EXPECT_EQ(got, nullptr) << c.number;
    } else {
      ASSERT_NE(got, nullptr) << c.number;
      EXPECT_STREQ(got, c.name);
    }
  }
}

}  // namespace
