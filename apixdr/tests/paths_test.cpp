// Element paths that machine services and the bridge read from decoded answers and notifications.
#include <gtest/gtest.h>

#include "XdrTestSupport.h"

using namespace apixdr;
using namespace apixdr::test;

namespace {

// Decodes fixed wire data by type name and looks up elements in the resulting XML by XPath, so
// that a change to an element's name or nesting fails here. Each PathCase row is independent: the
// test finds the type, decodes the row's bytes, checks that they were used up, evaluates the path
// and frees the value. Several rows repeat the same wire data to check different paths in one
// answer. The number of nodes is compared for each row, the text just where the row gives one.
struct PathCase {
  const char* type;
  const char* wire;
  const char* xpath;    // evaluated on "<r>" + rendering + "</r>"
  const char* text;     // expected text of the first node, blanks trimmed
  size_t count;         // expected number of nodes
};

// Enumeration elements need this: their text runs on to the line break and tabs before the end
// tag, so the number 2 comes back as "2" followed by blanks.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n");
  // Text of nothing but blanks has no first or last character to cut at, so it is returned as
  // empty before the positions are used.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// A tray id, a medium selection.
#define TRAY "00000001 00000002 00000003"
// Both macros are string literals that the compiler joins with their neighbours, so a row has to
// supply the blanks around them. In MEDIUM, 0xa28 is 2600 and 0x744 is 1860, the sizes that the
// paths below look for.
#define MEDIUM "00000000 00000a28 00000744 00000000 00000050 00000000"

// Attribute numbers are hexadecimal on the wire and decimal in the paths: b1 is 177, b2 is 178, b7
// is 183 and 1eb is 491. In the IPServiceAVPSeq rows the wire reads as a count of 2, then 177 with
// 1 and 178 with 0, which gives true for the first path and false for the second. A null text
// marks a path to an element that holds other elements, where just the number of nodes matters.
const PathCase kCases[] = {
    // Board type that the configuration sequence reads.
    {"DCPlatformManagerAVPSeq",
     "00000001 00000127 00000127 00000001 00000001 00000001 00000001 00000000 00000000 00000000 "
     "00000000 00000002 00000000 00000010",
     "/r/value/value/DCPlatformManagerUnionUnion/detectedConfig/torvinType", "2", 1},
    // Job notifications.
    {"JobNotifyParams", "00000005 00000009 00000001 00000003 00000004", "/r/Job/job", "9", 1},
    {"JobNotifyParams", "00000005 00000009 00000001 00000003 00000004",
     "/r/eventData/JobEventUnionUnion/copiesCompleted/setsCompleted", "3", 1},
    {"JobNotifyParams", "00000005 00000009 00000001 00000003 00000004",
     "/r/eventData/JobEventUnionUnion/copiesCompleted/setsRequested", "4", 1},
    // Status notifications.
    {"StatusChngNotifyParams",
     "00000001 00000004 00000006 0000000a 00000014 0000001e 00000000 00000000 00000007 00000001",
     "/r/service/seType/EJService", "1", 1},
    {"StatusChngNotifyParams",
     "00000001 00000004 00000006 0000000a 00000014 0000001e 00000000 00000000 00000007 00000001",
     "/r/status/statusId/errorType/ETstatusCodeExt", "6", 1},
    {"StatusChngNotifyParams",
     "00000001 00000004 00000006 0000000a 00000014 0000001e 00000000 00000000 00000007 00000001",
     "/r/status/statusId/ErrorIdUnion/*/status/chain", "10", 1},
    {"StatusChngNotifyParams",
     "00000001 00000004 00000006 0000000a 00000014 0000001e 00000000 00000000 00000007 00000001",
     "/r/status/state/SCSset", "1", 1},
    // Service attributes the bridge selects.
    {"IPServiceAVPSeq", "00000002 000000b1 00000001 000000b2 00000000",
     "//value[attribute=\"177\"]//*/rotationEnabledForAPS", "true", 1},
    {"IPServiceAVPSeq", "00000002 000000b1 00000001 000000b2 00000000",
     "//value[attribute=\"178\"]//*/rotationEnabledForAutoRE", "false", 1},
    {"SMServiceAVPSeq",
     "00000001 000001e4 000001e4 00000002 00000000 00000000 00000001 00000000",
     "//SMServiceUnionUnion/platformModes/value[*/digitalCopier]", nullptr, 1},
    {"SMServiceAVPSeq", "00000001 000000b7 000000b7 00000001",
     "//value[attribute=\"183\"]//*/psMode", "1", 1},
    // Resources a copy job answer lists.
    {"CopyJobAVPSeq",
     "00000001 000001eb 000001eb 00000001 00000000 00000003 " TRAY " " MEDIUM " 00000001",
     "//value[attribute=\"491\"]//*/markResourcesProvided/value", nullptr, 1},
    {"CopyJobAVPSeq",
     "00000001 000001eb 000001eb 00000001 00000000 00000003 " TRAY " " MEDIUM " 00000001",
     "//markResourcesProvided/value/resource/MarkResourceUnionUnion/paperSelection/"
     "PaperSelectionUnion/trayAndMedium/tray/mId/trainPosition",
     "1", 1},
    {"CopyJobAVPSeq",
     "00000001 000001eb 000001eb 00000001 00000000 00000003 " TRAY " " MEDIUM " 00000001",
     "//markResourcesProvided/value/resource/MarkResourceUnionUnion/paperSelection/"
     "PaperSelectionUnion/trayAndMedium/medium/mSize/feedDirection",
     "2600", 1},
    // Output modules of the machine configuration.
    {"MarkServiceUnion", "00000061 00000002 00000041 00000001 00000000 00000042 00000002 00000000",
     "//moduleSeq/value/moduleType/OCT", "65", 1},
    {"MarkServiceUnion", "00000061 00000002 00000041 00000001 00000000 00000042 00000002 00000000",
     "//moduleSeq/value/moduleType/SCT", "66", 1},
    // Tray attributes.
    {"MarkTrayAVPSeq",
     "00000003 0000006e " TRAY " 0000007c 0000000a 0000000b 0000000c 0000000d 0000007d 00000a28 "
     "00000744",
     "/r/value/MarkTrayUnionUnion/trayId/tLocation", "3", 1},
    {"MarkTrayAVPSeq",
     "00000003 0000006e " TRAY " 0000007c 0000000a 0000000b 0000000c 0000000d 0000007d 00000a28 "
     "00000744",
     "/r/value/MarkTrayUnionUnion/acceptableRange/maxSize/crossFeedDirection", "13", 1},
    {"MarkTrayAVPSeq",
     "00000003 0000006e " TRAY " 0000007c 0000000a 0000000b 0000000c 0000000d 0000007d 00000a28 "
     "00000744",
     "/r/value/MarkTrayUnionUnion/mediumSize/crossFeedDirection", "1860", 1},
};

}  // namespace

TEST(Paths, ElementsOtherProgramsRead) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.xpath);
    const XdrTypeInfo* t = XdrFindType(c.type);
    // An unknown type or a failed decode ends the whole test, so the rows after it are not tried;
    // the trace above names the row at fault.
    ASSERT_NE(t, nullptr);
    std::string xml;
    uint16_t used = 0;
    const Bytes wire = FromHex(c.wire);
    void* v = Decode(t->proc, wire, &xml, &used);
    ASSERT_NE(v, nullptr);
    // Leftover bytes mean that the row and the type's layout disagree, even if the path happens to
    // match.
    EXPECT_EQ(used, wire.size());
    // A rendering can have several elements side by side at the top, as JobNotifyParams has Job
    // and eventData. The paths therefore start at an added root "r", which makes it a single
    // document.
    const auto values = XPathValues(xml, c.xpath);
    EXPECT_EQ(values.size(), c.count) << xml;
    // Without a match the count check has already reported the row, and values[0] must not be
    // read.
    if (c.text && !values.empty()) {
      EXPECT_EQ(Trim(values[0]), c.text) << xml;
    }
    // Comes after the EXPECT checks, which do not leave the loop, so the value is released even
    // when its path did not match.
    FreeValue(t, v);
  }
}
