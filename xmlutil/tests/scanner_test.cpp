/*
 * Tests the tag scanner from the bottom up: single tags, the extent of one element, the splitting
 * of a path, and then the lookup and insertion that take such paths. Tables of short texts cover
 * the rules for nesting, wildcards, empty elements and broken markup. The scanner works on text
 * without checking that all of it is well-formed, so many cases fix what it still finds in a
 * damaged envelope. The last tests cover escaping, and then cut and very large texts.
 */
#include "xmlutil/XmlScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmlutil/XmlChars.h"

namespace {

const Bstr kNull;

// A normal envelope with what the scanner has to cope with: a declaration, prefixed names and
// blanks around the equals sign of attributes.
const std::string kEnvelope =
    "<?xml version=\"1.0\"?>\n<TarnelDoc>\n"
    "\t<TarnelRequest xmlns:kivoreq = \"CopyCreateJobV1.xsd\">\n"
    "\t\t<kivoreq:RequestType>CopyCreateJobV1</kivoreq:RequestType>\n"
    "\t\t<kivoreq:ParameterList array = \"true\"><value>1</value>\n\t\t</kivoreq:ParameterList>\n"
    "\t</TarnelRequest>\n</TarnelDoc>\n";

struct Tok {
  std::string name;
  // 1 for a start tag, 2 for an end tag, 3 for an empty element.
  int kind;
  bool operator==(const Tok& o) const { return name == o.name && kind == o.kind; }
};

// Reads the text tag by tag until the scanner gives up. On the way it checks that start is the
// position of the < and end the one just behind the >.
std::vector<Tok> Tokens(std::string_view text) {
  std::vector<Tok> out;
  std::size_t cursor = 0;
  XmlToken t;
  while (NextXmlTag(text, cursor, t)) {
    EXPECT_EQ(text[t.start], '<');
    EXPECT_EQ(text[t.end - 1], '>');
    out.push_back({std::string(t.name), t.kind});
  }
  return out;
}

TEST(NextXmlTag, SkipsMarkupSectionsAndTellsKinds) {
  // Declarations, comments and CDATA sections yield no token, nor do the tags inside them. One
  // that is never closed swallows the rest of the text, and a tag cut off before its > is not
  // reported.
  struct Case {
    const char* text;
    std::vector<Tok> tokens;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- <x> -->\n<![CDATA[<y>]]><a b='1'><c/></a >",
       {{"a", 1}, {"c", 3}, {"a", 2}}},
      {"<x:a\n>t</x:a>", {{"x:a", 1}, {"x:a", 2}}},
      {"<a/><b />", {{"a", 3}, {"b", 3}}},
      {"<!-- <a> never closed", {}},
      {"<![CDATA[ <a> never closed", {}},
      {"<? <a>", {}},
      {"<a", {}},
      {"<a b", {}},
      {"text <", {}},
      {"<a><", {{"a", 1}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;

  std::string t = "<a>";
  // A cursor beyond the text is allowed: the call returns false and sets it back to the text's
  // length, here 3.
  std::size_t cursor = 99;
  XmlToken tok;
  EXPECT_FALSE(NextXmlTag(t, cursor, tok));
  EXPECT_EQ(cursor, t.size());
}

TEST(FindElementExtent, CountsNestingOfTheSameName) {
  // Depth rises to 1 at the first tag, to 2 at the inner a and back to 1. The empty <a/> does not
  // change it, and the last </a> brings it to 0. The content runs from 9 to 29 and the element
  // ends at 33.
  std::string t = "<a x='1'><a>1</a><b><a/></b>2</a>tail";
  std::size_t cursor = 0;
  XmlElementExtent x;
  ASSERT_TRUE(FindElementExtent(t, cursor, x));
  EXPECT_FALSE(x.empty);
  EXPECT_EQ(x.start, 0u);
  EXPECT_EQ(t.substr(x.contentStart, x.contentEnd - x.contentStart), "<a>1</a><b><a/></b>2");
  EXPECT_EQ(t.substr(x.end), "tail");
  EXPECT_EQ(cursor, x.end);

  std::string e = "  <a k='v'/>";
  cursor = 0;
  ASSERT_TRUE(FindElementExtent(e, cursor, x));
  EXPECT_TRUE(x.empty);
  EXPECT_EQ(x.start, 2u);
  EXPECT_EQ(x.end, e.size());
  // An empty element has no content positions, so callers must look at empty before cutting out
  // the content.
  EXPECT_EQ(x.contentStart, kXmlNoPos);

  for (const char* bad : {"<a><b></b>", "</a>", "", "<a>1</ab>"}) {
    cursor = 0;
    EXPECT_FALSE(FindElementExtent(bad, cursor, x)) << bad;
    // The extent still held start 2 from the element above, so this shows that a failing call
    // resets it.
    EXPECT_EQ(x.start, kXmlNoPos) << bad;
  }
}

TEST(SplitXmlPath, StepLimits) {
  XmlPathStep steps[kXmlPathTableSize];
  int n = 0;
  // Builds a path of count steps: 3 with a final slash gives /s0/s1/s2/.
  auto path = [](int count, bool finalSlash) {
    std::string p;
    for (int i = 0; i < count; ++i) p += "/s" + std::to_string(i);
    return finalSlash ? p + "/" : p;
  };
  EXPECT_TRUE(SplitXmlPath("/a/b/", steps, kXmlPathTableSize, n));
  // The final slash counts as a step of its own with an empty name. This is how later code tells
  // content from the whole element.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(steps[0].step, "a");
  EXPECT_EQ(steps[2].step, "");
  EXPECT_TRUE(SplitXmlPath(path(14, false), steps, kXmlPathTableSize, n));
  EXPECT_EQ(n, 14);
  EXPECT_TRUE(SplitXmlPath(path(13, true), steps, kXmlPathTableSize, n));
  // The limit is 14 steps. With the slash at the end, 13 names still fit but 14 make 15 steps and
  // are refused.
  EXPECT_FALSE(SplitXmlPath(path(15, false), steps, kXmlPathTableSize, n));
  EXPECT_FALSE(SplitXmlPath(path(14, true), steps, kXmlPathTableSize, n));
  EXPECT_FALSE(SplitXmlPath("a/b", steps, kXmlPathTableSize, n));
  EXPECT_FALSE(SplitXmlPath("", steps, kXmlPathTableSize, n));
  // A lone slash is a single empty step.
  EXPECT_TRUE(SplitXmlPath("/", steps, kXmlPathTableSize, n));
  EXPECT_EQ(n, 1);
}

TEST(GetXmlPath, Cases) {
  // A path that ends in a slash gives the content of the element, one without gives the element
  // with its tags. A * matches a tag of any name. If the first R has no P, the search goes on to
  // the next R, but a step never leaves the element that the step before it chose. Siblings are
  // passed over as whole elements, so one without its end tag stops the search.
  struct Case {
    std::string text;
    const char* path;
    Bstr expected;
  } cases[] = {
      {kEnvelope, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/", "CopyCreateJobV1"},
      {kEnvelope, "/TarnelDoc/TarnelRequest/kivoreq:RequestType",
       "<kivoreq:RequestType>CopyCreateJobV1</kivoreq:RequestType>"},
      {kEnvelope, "/TarnelDoc/*/*/", "CopyCreateJobV1"},
      {kEnvelope, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/value/", "1"},
      {kEnvelope, "/TarnelDoc/TarnelRequest/RequestType/", kNull},  // prefixes are matched
      {kEnvelope, "/TarnelRequest/", kNull},                        // from the root
      {"<r><a><a>1</a>2</a></r>", "/r/a", "<a><a>1</a>2</a>"},
      {"<D><PP>1</PP><P>2</P></D>", "/D/P/", "2"},  // a name that is a prefix of another
      {"<D a='1'><P b=\"2\">3</P></D>", "/D/P/", "3"},
      {"<D><P/></D>", "/D/P/", ""},
      {"<D><P/></D>", "/D/P", "<P/>"},
      {"<D><R></R><R><P>2</P></R></D>", "/D/R/P/", "2"},
      {"<D><R><P><q/></P></R><P><v>1</v></P></D>", "/D/R/P/v/", kNull},  // stays inside R
      {"<D><R/><P>1</P></D>", "/D/R/P/", kNull},  // an empty element has no children
      {"<D><x><P>1</P></D>", "/D/P/", kNull},     // a sibling without its end tag
      {"<D><P>1</P>", "/D/P/", "1"},              // element at the very end of the text
      {"<D><P>1", "/D/P/", kNull},
      {"<D><![CDATA[<P>x</P>]]><!-- <P>c</P> --><P>y</P></D>", "/D/P/", "y"},
      {"<D><!-- <Q>1</Q> --><P q='Q'>Q</P></D>", "/D/Q/", kNull},  // the name in no tag
      {"<D><QQ>1</QQ></D>", "/D/Q/", kNull},
      {"<D><P>1</P></D>", "D/P", kNull},
      {"", "/D", kNull},
      {"<D/>", "/", kNull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetXmlPath(c.text, c.path), c.expected) << c.path << " in " << c.text;

  std::size_t end = 0;
  std::string t = "<D><P>1</P>rest</D>";
  ASSERT_TRUE(GetXmlPath(t, "/D/P/", &end));
  // The end position lies just behind the element, even when the content alone was asked for: 3
  // for <D> and 8 for <P>1</P> make 11.
  EXPECT_EQ(t.substr(end), "rest</D>");
  EXPECT_FALSE(GetXmlPath(t, "/D/Q/", &end));
  // A path that is not found overwrites the old position.
  EXPECT_EQ(end, kXmlNoPos);
  EXPECT_FALSE(GetXmlPath(kNull, "/D"));
  EXPECT_FALSE(GetXmlPath(t, nullptr));
}

TEST(XmlPathExists, Cases) {
  std::size_t pos = 0;
  std::string t = "<D><R></R><P k='1'/></D>";
  EXPECT_TRUE(XmlPathExists(t, "/D/P", &pos));
  // The position is just behind the tag that was matched, 20 in this text.
  EXPECT_EQ(t.substr(pos), "</D>");
  EXPECT_FALSE(XmlPathExists(t, "/D/R/P"));  // P is not inside R
  EXPECT_FALSE(XmlPathExists(t, "/D/*"));    // no wildcard here
  EXPECT_TRUE(XmlPathExists(t, "/D/R/"));
  // The start tag is enough here, whereas GetXmlPath also needs the end tag.
  EXPECT_TRUE(XmlPathExists(std::string("<D><P>open"), "/D/P"));
  EXPECT_FALSE(XmlPathExists(kNull, "/D"));
  EXPECT_FALSE(XmlPathExists(t, "/"));
}

TEST(InsertXmlAtPath, Cases) {
  const std::string doc = "<?xml version=\"1.0\"?>\n<TarnelDoc>\n</TarnelDoc>\n";
  // The last step sets the place: $ is before the end tag, ^ behind the start tag, and a plain
  // name in front of the element. In front means before its indent as well, so <B/>  <A/> becomes
  // <B/>X  <A/>. At the top level, / and /^ insert before the root, and /$ goes behind the rest of
  // the line, or up to the next tag if that comes first. An empty element is opened up, and a line
  // break behind it moves inside.
  struct Case {
    std::string text;
    const char* path;
    Bstr expected;
  } cases[] = {
      {doc, "/TarnelDoc/$", "<?xml version=\"1.0\"?>\n<TarnelDoc>\nX</TarnelDoc>\n"},
      {doc, "/TarnelDoc/^", "<?xml version=\"1.0\"?>\n<TarnelDoc>X\n</TarnelDoc>\n"},
      {doc, "/", "<?xml version=\"1.0\"?>\nX<TarnelDoc>\n</TarnelDoc>\n"},
      {doc, "/^", "<?xml version=\"1.0\"?>\nX<TarnelDoc>\n</TarnelDoc>\n"},
      {doc, "/$", "<?xml version=\"1.0\"?>\n<TarnelDoc>\n</TarnelDoc>\nX"},
      {"<D></D> tail\nmore", "/$", "<D></D> tail\nXmore"},
      {"<D></D> tail<x/>", "/$", "<D></D> tailX<x/>"},
      {"<D>\n\t<Errors/>\n</D>", "/D/Errors/$", "<D>\n\t<Errors >\nX</Errors></D>"},
      {"<D><Errors/></D>", "/D/Errors/$", "<D><Errors >X</Errors></D>"},
      {"<D><Errors k='1'/></D>", "/D/Errors/^", "<D><Errors k='1' >X</Errors></D>"},
      {"<D>\n\t<A/>\n</D>", "/D/A", "<D>\nX\t<A/>\n</D>"},
      {"<D><B/>  <A/></D>", "/D/A", "<D><B/>X  <A/></D>"},
      {"<D><A><A>1</A></A><A>2</A></D>", "/D/A/$", "<D><A><A>1</A>X</A><A>2</A></D>"},
      {"<D><R><P/></R><P>2</P></D>", "/D/P/^", "<D><R><P/></R><P>X2</P></D>"},
      {"<D><R/></D>", "/D/R/P/$", kNull},
      {"<D><A>open</D>", "/D/A/$", kNull},
      {"no tags", "/", kNull},
      {"<D/>", "/D/*/$", kNull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InsertXmlAtPath(c.text, std::string("X"), c.path), c.expected)
        << c.path << " in " << c.text;
  // A null text, insertion or path gives null, not an unchanged copy.
  EXPECT_FALSE(InsertXmlAtPath(kNull, std::string("X"), "/D/$"));
  EXPECT_FALSE(InsertXmlAtPath(doc, kNull, "/TarnelDoc/$"));
  EXPECT_FALSE(InsertXmlAtPath(doc, std::string("X"), nullptr));
}

TEST(GetRootName, SkipsDeclarationsAndComments) {
  EXPECT_EQ(GetRootName(std::string("<?xml version=\"1.0\"?><!-- c --><TarnelDoc><a/>")),
            "TarnelDoc");
  // The prefix belongs to the returned name.
  EXPECT_EQ(GetRootName(std::string("<k:AsyncMsgDoc/>")), "k:AsyncMsgDoc");
  EXPECT_FALSE(GetRootName(std::string("just text")));
  EXPECT_FALSE(GetRootName(kNull));
  Bstr b = std::string("x");
  FreeBstr(b);
  // Freed means null, not an empty string.
  EXPECT_FALSE(b);
}

TEST(XmlEscape, EscapesMarkup) {
  EXPECT_EQ(XmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

// What XML cannot hold becomes U+FFFD, byte by byte; every character it can hold stays.
TEST(XmlEscape, ReplacesWhatXmlCannotHold) {
  using namespace std::string_literals;
  const std::string r = kReplacementCharacter;
  const struct {
    // Inputs with a zero byte need the s suffix, since a plain literal would end at that byte when
    // it is turned into a string. A bad sequence gives one replacement for each byte: the
    // surrogate has three bytes and so gives three.
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\t\r\n", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\t\r\n"},
      {"a\0b"s, "a" + r + "b"},
      {"\x01\x1f", r + r},
      {"\xff\xfe", r + r},
      {"\xc3(", r + "("},                      // a lead byte without its continuation
      {"\xc0\xaf", r + r},                     // overlong
      {"\xed\xa0\x80", r + r + r},            // a surrogate
      {"\xef\xbf\xbe", r + r + r},            // U+FFFE
      {"\xf4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xe2\x82", r + r},                     // cut short
      {"<\xff>", "&lt;" + r + "&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
  }
  // This function replaces bad bytes but leaves the markup alone, so the tags and quotes stay as
  // they are.
  EXPECT_EQ(XmlWellFormedBytes("<a x='\xff'>\0</a>"s), "<a x='" + r + "'>" + r + "</a>");
}

// Every operation on every prefix of an envelope, and on texts of a megabyte.
TEST(Scanner, TruncatedAndLargeTexts) {
  const char* paths[] = {"/TarnelDoc/TarnelRequest/kivoreq:RequestType/",
                         "/TarnelDoc/*/", "/TarnelDoc/TarnelRequest/$", "/TarnelDoc/^", "/$"};
  // Running up to and including the full length covers the empty text, a cut at each position and
  // the whole envelope. The results are not compared; the calls just have to return.
  for (std::size_t n = 0; n <= kEnvelope.size(); ++n) {
    Bstr t = kEnvelope.substr(0, n);
    for (const char* p : paths) {
      GetXmlPath(t, p);
      XmlPathExists(t, p);
      InsertXmlAtPath(t, std::string("<x/>"), p);
    }
    GetRootName(t);
  }
  std::string big = "<TarnelDoc><pad>" + std::string(1 << 20, 'x') + "</pad><v>7</v></TarnelDoc>";
  // The element sought lies behind 1048576 characters of plain text.
  EXPECT_EQ(GetXmlPath(big, "/TarnelDoc/v/"), "7");
  EXPECT_EQ(InsertXmlAtPath(big, std::string("Y"), "/TarnelDoc/$")->size(), big.size() + 1);
  // No < is followed by a name, so the text holds no complete tag.
  std::string opens(1 << 20, '<');
  EXPECT_FALSE(GetXmlPath(opens, "/a/"));
  std::string nested;
  // None of these 20000 elements is closed. A scanner that called itself for each level would need
  // as many stack frames.
  for (int i = 0; i < 20000; ++i) nested += "<a>";
  EXPECT_FALSE(GetXmlPath(nested, "/a/a/a/b/"));
  // The outer a has no end tag to insert before, so the result is null.
  EXPECT_FALSE(InsertXmlAtPath(nested, std::string("Y"), "/a/$"));
}

}  // namespace
