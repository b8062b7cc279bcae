/*
 * Checks the helpers that find, read and edit XML elements directly in a string, mostly with
 * tables of input and expected result. Texts are Bstr values, in which null and the empty string
 * differ: a lookup gives null for an element it does not find and "" for one without content. Many
 * rows hold damaged text, such as missing end tags or a cut-off tag, for which the helpers must
 * still give a defined answer. The editing helpers change the text they are given and tell by
 * their result whether they did.
 */
#include "common/XmlTagHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const Bstr kNull;

TEST(GetElementByTag, Cases) {
  struct Case {
    // A name without a prefix also finds a prefixed element ("Error" finds x:Error), while a name
    // with a prefix has to match in full.
    const char* name;
    const char* text;
    // True asks for what stands between the tags, false for the whole element with its tags.
    bool content;
    Bstr expected;
  } cases[] = {
      {"Error", "<x:Error>e</x:Error>", false, "<x:Error>e</x:Error>"},
      {"x:Error", "<x:Error>e</x:Error>", true, "e"},
      {"y:Error", "<x:Error>e</x:Error>", true, kNull},
      {"x:Error", "<Error>e</Error>", true, kNull},
      {"a", "<r><a b=\"1\">v</a></r>", true, "v"},
      {"a", "<r><a b=\"1\">v</a></r>", false, "<a b=\"1\">v</a>"},
      {"a", "<a><a>i</a>o</a>", false, "<a><a>i</a>o</a>"},
      {"a", "<a><a/></a>", false, "<a><a/></a>"},
      {"v", "<v>5</v>", true, "5"},
      {"a", "<ab>1</ab><abc/><a>2</a>", true, "2"},  // a name that is a prefix of another
      {"ab", "<a>1</a><ab>2</ab>", true, "2"},
      {"a", "<r><a/></r>", true, ""},  // content of an empty element
      {"a", "<r><a  /></r>", false, "<a  />"},
      {"a", "<r><a>x</r>", true, kNull},  // missing end tag
      {"a", "</a><a>x</a>", true, "x"},   // a stray end tag first
      {"a", "<r><a>1</a>", true, "1"},    // element at the very end of the text
      {"a", "<a>1</a", true, kNull},      // "<" without ">"
      {"a", "<!-- <a>no</a> --><a>yes</a>", true, "yes"},
      {"a", "<![CDATA[<a>x</a>]]><a>y</a>", true, "y"},
      {"a", "<?xml version=\"1.0\"?><a>p</a>", true, "p"},
      {"a", "<a\n>n</a\t>", true, "n"},
      {"a", "", true, kNull},
      {"", "<a>1</a>", true, kNull},
      {nullptr, "<a>1</a>", true, kNull},
  };
  // A null name is replaced in the failure text, since streaming a null char pointer is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(GetElementByTag(c.name, std::string(c.text), c.content), c.expected)
        << (c.name ? c.name : "(null)") << " in " << c.text;
  EXPECT_EQ(GetElementByTag("a", kNull, true), kNull);
}

TEST(GetElementText, Cases) {
  // Where the content holds child elements, the result ends after the last of them and a CR LF is
  // added, so "tail" in the fifth row is lost. Content that is plain text comes back without the
  // blanks before it.
  struct Case {
    Bstr in;
    Bstr expected;
  } cases[] = {
      {"<a>\r\n\t<b>1</b>\r\n</a>", "\t<b>1</b>\r\n"},
      {"<a>  \t\r\nhello</a>", "hello"},
      {"<a b='1'>x</a>", "x"},
      {"<a>xyz", "xyz"},  // no end tag: up to the end of the text
      {"<a><b>1</b>tail</a>", "<b>1</b>\r\n"},
      {"<a><b>1</b></a>more", "<b>1</b>\r\n"},
      {"<a>1<b/>2</ a >", "1<b/>\r\n"},
      {"<x:a>v</x:a>", "v"},
      {"<a>", ""},
      {"", ""},
      {kNull, kNull},
  };
  for (const auto& c : cases) EXPECT_EQ(GetElementText(c.in), c.expected) << c.in.value_or("null");
}

TEST(GetElementInt, Cases) {
  // The first character must be a digit or a minus sign, otherwise the result is -1, as it is for
  // null. Reading then stops at the first other character, so "12x" gives 12 and a lone "-" gives
  // 0. Values out of range end at the limits of int.
  struct Case {
    Bstr in;
    int expected;
  } cases[] = {
      {"<v>5</v>", 5},   {"<v> 5</v>", -1}, {"<v>-7</v>", -7}, {"<v></v>", -1},
      {"<v>12x</v>", 12}, {"<v>-</v>", 0},   {"<v>+5</v>", -1}, {"<v>5", 5},
      {"abc", -1},        {kNull, -1},       {"<v/>", -1},      {"<v>99999999999</v>", INT_MAX},
      {"<v>-99999999999</v>", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(GetElementInt(c.in), c.expected) << c.in.value_or("null");
}

TEST(CompareTrimmed, Cases) {
  // A null on either side compares as equal, so 0 does not prove that two texts are the same.
  // Bytes compare as unsigned values: 0xC3 comes after "z", and "B" before "a".
  struct Case {
    Bstr a, b;
    int expected;
  } cases[] = {
      {"  abc \t", "abc", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},   {"abd", "abc", 1},
      {"abc", "abd", -1},     {"   ", "", 0},    {"\t\n", "a", -1},  {kNull, "a", 0},
      {"a", kNull, 0},        {"B", "a", -1},    {"\xC3\xA9", "z", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareTrimmed(c.a, c.b), c.expected)
        << c.a.value_or("null") << " vs " << c.b.value_or("null");
}

TEST(HasErrorOrElement, Cases) {
  EXPECT_FALSE(HasErrorOrElement(kNull, nullptr));
  // With a null element name, text of any kind is enough for true, even without an element in it.
  EXPECT_TRUE(HasErrorOrElement(std::string("plain"), nullptr));
  EXPECT_TRUE(HasErrorOrElement(std::string("<k:Error>1</k:Error>"), "Foo"));
  EXPECT_FALSE(HasErrorOrElement(std::string("<Errors></Errors>"), "Foo"));
  EXPECT_TRUE(HasErrorOrElement(std::string("<Foo>1</Foo>"), "Foo"));
  EXPECT_FALSE(HasErrorOrElement(std::string("<Foo>1</Foo>"), ""));
}

// One edit: function, name, input, new text, expected result, expected text afterwards.
struct Edit {
  const char* op;
  const char* name;
  Bstr text;
  Bstr add;
  bool ok;
  Bstr after;
};

TEST(EditingHelpers, Cases) {
  const Edit cases[] = {
      {"after", "a", "<r><a>1</a><b/></r>", "<c/>", true, "<r><a>1</a><c/><b/></r>"},
      {"after", "a", "<a><a>1</a></a>x", "+", true, "<a><a>1</a></a>+x"},
      {"after", "a", "<r><a/></r>", "+", false, "<r><a/></r>"},  // an empty element opens a level
      {"after", "a", "<r><b/></r>", "+", false, "<r><b/></r>"},
      {"after", "a", "<r><a>1</a></r>", kNull, false, "<r><a>1</a></r>"},
      {"after", "a", "", "+", false, ""},
      {"after", "", "<a></a>", "+", false, "<a></a>"},
      {"into", "a", "<r><a/><a>1</a></r>", "+", true, "<r><a/>+<a>1</a></r>"},
      {"into", "a", "<r><x:a k='v'>1</x:a></r>", "+", true, "<r><x:a k='v'>+1</x:a></r>"},
      {"into", "a", "<r><ab>1</ab></r>", "+", false, "<r><ab>1</ab></r>"},
      {"delete", "a", "<r> <a><a>1</a></a> <b/></r>", kNull, true, "<r>  <b/></r>"},
      {"delete", "a", "<r><b/></r>", kNull, false, "<r><b/></r>"},
      {"delete", "a", "<r><a>1</r>", kNull, false, "<r><a>1</r>"},
      {"delete", "a", "<r><a>1</a>", kNull, true, "<r>"},
  };
  for (const auto& c : cases) {
    // The helpers edit in place, so each row works on a copy, and a failed edit must leave that
    // copy as it was.
    Bstr t = c.text;
    std::string op = c.op;
    bool ok = op == "after"  ? InsertAfterElement(c.name, t, c.add)
              : op == "into" ? InsertIntoElement(c.name, t, c.add)
                             : DeleteElement(c.name, t);
    // The input is dereferenced here, so a row must not have a null text; null is tried after the
    // loop.
    EXPECT_EQ(ok, c.ok) << op << " " << *c.text;
    EXPECT_EQ(t, c.after) << op << " " << *c.text;
  }
  Bstr null;
  EXPECT_FALSE(DeleteElement("a", null));
  EXPECT_FALSE(null);
}

TEST(EnsureErrorsElement, Cases) {
  // A text without an Errors element is placed inside the skeleton. An existing one, even prefixed
  // or empty, leaves the text as it is.
  EXPECT_EQ(EnsureErrorsElement(std::string("<TarnelDoc/>")),
            "<Errors ver =\"1.0\"><TarnelDoc/></Errors>");
  EXPECT_EQ(EnsureErrorsElement(std::string("<d><Errors ver=\"1.0\"></Errors></d>")),
            "<d><Errors ver=\"1.0\"></Errors></d>");
  EXPECT_EQ(EnsureErrorsElement(std::string("<k:Errors/>")), "<k:Errors/>");
  EXPECT_EQ(EnsureErrorsElement(kNull), "<Errors ver =\"1.0\"></Errors>");
  EXPECT_EQ(EnsureErrorsElement(std::string("x"), "<Errors a=\"b\"></Errors>"),
            "<Errors a=\"b\">x</Errors>");
  // A skeleton without an Errors element keeps the text instead of losing it.
  EXPECT_EQ(EnsureErrorsElement(std::string("<keep/>"), "<Other/>"), "<keep/>");
}

TEST(TagHelpers, LargeAndTruncatedTexts) {
  std::string big = "<r>" + std::string(1 << 20, 'x') + "<a>7</a></r>";
  EXPECT_EQ(GetElementByTag("a", big, true), "7");
  EXPECT_EQ(GetElementInt(GetElementByTag("a", big, false)), 7);
  // The text ends in "<a>7</a></r>", so the cuts leave "</r", "</a", "<a>7" and, for 2, just "<r"
  // at the end. The results are not compared; the calls only have to come through.
  for (std::size_t cut : {big.size() - 1, big.size() - 5, big.size() - 8, std::size_t(2)}) {
    Bstr t = big.substr(0, cut);
    GetElementByTag("a", t, true);
    GetElementText(t);
    Bstr copy = t;
    DeleteElement("r", copy);
    InsertAfterElement("r", copy, std::string("x"));
  }
  // About a million "<" with no ">": a helper that searched to the end again from each of them
  // would need some 5 * 10^11 steps.
  std::string opens(1 << 20, '<');
  EXPECT_FALSE(GetElementByTag("a", opens, true));
  EXPECT_EQ(GetElementText(opens), "");
}

}  // namespace
