/*
 * Drives the DOM helpers with small documents held in memory, from loading through node selection
 * to reading values. The helpers answer in two ways, which the tests keep apart. An ordinary miss
 * gives false or -1, while misuse throws an xml::DomError, whose code ErrorOf hands back for
 * comparison.
 */
#include "xmlutil/XmlDomHelpers.h"

#include <gtest/gtest.h>

namespace {

// Gives 0 when f returns normally; an exception of another type passes through to the test.
int32_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const xml::DomError& e) {
    return e.Error();
  }
  return 0;
}

TEST(XmlDomHelpers, LoadSelectAndRead) {
  xml::Document doc;
  ASSERT_TRUE(CreateXmlDocument(doc));
  EXPECT_FALSE(XmlLoadText(doc, std::string("<a><b>1</b>")));
  EXPECT_FALSE(XmlLoadText(doc, Bstr()));
  ASSERT_TRUE(XmlLoadText(doc, std::string("<a>\n  <v>42</v>\n  <v>-1</v>\n  <w>abc</w>\n</a>")));

  Bstr text;
  // The line breaks and indents between the loaded elements are gone here, so blank text between
  // tags does not survive loading.
  ASSERT_TRUE(GetNodeXml(doc.documentElement(), text));
  EXPECT_EQ(text, "<a><v>42</v><v>-1</v><w>abc</w></a>");

  xml::NodeList list;
  ASSERT_TRUE(SelectXmlNodes(doc, "//v", list));
  EXPECT_EQ(GetNodeListLength(list), 2);
  xml::Node node;
  EXPECT_TRUE(GetNodeListItem(list, 1, node));
  EXPECT_EQ(node.text(), "-1");
  EXPECT_FALSE(GetNodeListItem(list, 2, node));  // index equal to the length
  EXPECT_FALSE(GetNodeListItem(list, -1, node));

  EXPECT_EQ(GetXmlNodeInt(doc, "//v"), 42);
  EXPECT_EQ(GetXmlNodeInt(doc, "//v[2]"), -1);  // a stored -1 ...
  EXPECT_EQ(GetXmlNodeInt(doc, "//missing"), -1);  // ... looks like a missing node
  EXPECT_EQ(GetXmlNodeInt(doc.documentElement(), "v"), 42);
  EXPECT_EQ(ErrorOf([&] { GetXmlNodeInt(doc, "//w"); }), xml::kTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { GetXmlNodeInt(xml::Node(), "//v"); }), xml::kEPointer);
  EXPECT_EQ(ErrorOf([&] { GetXmlNodeInt(doc, "//v["); }), xml::kEFail);
  xml::Document none;
  EXPECT_EQ(ErrorOf([&] { XmlLoadText(none, std::string("<a/>")); }), xml::kEPointer);
}

TEST(XmlDomHelpers, LoadFile) {
  xml::Document doc;
  CreateXmlDocument(doc);
  EXPECT_FALSE(XmlLoadFile(doc, "/nonexistent/file.xml"));
  // After a failed load the reason stays readable in the document.
  EXPECT_FALSE(doc.parseError().reason.empty());
}

TEST(XmlDomHelpers, ValidateAmpersandText) {
  Bstr null, plain = std::string("a<b"), amp = std::string("a&b");
  // A null pointer and a Bstr without a value both count as valid.
  EXPECT_TRUE(ValidateAmpersandText(nullptr));
  EXPECT_TRUE(ValidateAmpersandText(&null));
  EXPECT_TRUE(ValidateAmpersandText(&plain));
  EXPECT_FALSE(ValidateAmpersandText(&amp));
  EXPECT_EQ(amp, "a&b");
}

}  // namespace
