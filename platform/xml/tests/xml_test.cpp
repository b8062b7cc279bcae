/*
 * Exercises xml::Document and xml::SchemaCache by comparing serialised text, node handles, parse
 * error records and DomError codes with expected values. Many tests parse a literal through Load,
 * which records a failed parse as a test failure, and then query or edit the tree. Tests that
 * expect a load to fail create the document themselves and read parseError afterwards. Tests that
 * need files write them into a TempDir, which has to outlive every use of the paths it returns.
 * One test replaces libxml2's process-wide allocator functions and restores them before its last
 * checks.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <string.h>

#include <atomic>
#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/xmltestXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the caller can open the returned path at once.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

xml::Document Load(const std::string& text) {
  xml::Document d = xml::Document::Create();
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed parse the caller
  // still receives the document, so a test that relies on the root should check it.
  EXPECT_TRUE(d.loadXML(text)) << d.parseError().reason;
  return d;
}

TEST(XmlDocument, LoadDropsWhitespaceOnlyTextButKeepsPreservedAndMixed) {
  auto d = Load("<r>\n  <a> x </a>\n  <b xml:space=\"preserve\">  </b>\n  <c>  </c>\n</r>");
  auto r = d.documentElement();
  ASSERT_TRUE(r);
  // The line breaks and indentation between the elements are dropped, leaving only a, b and c. The
  // text of a keeps its blanks because it also holds a visible character.
  EXPECT_EQ(r.childNodes().length(), 3u);
  EXPECT_EQ(r.selectSingleNode("a").text(), " x ");
  EXPECT_EQ(r.selectSingleNode("b").text(), "  ");
  EXPECT_FALSE(r.selectSingleNode("c").hasChildNodes());
  EXPECT_EQ(r.xml(), "<r><a> x </a><b xml:space=\"preserve\">  </b><c/></r>");
}

TEST(XmlDocument, ParseErrorsCarryReasonAndPosition) {
  struct Case {
    const char* text;
    long line;
  } cases[] = {
      {"<a><b></a>", 1},
      {"<a>\n<b>\n</a>", 3},
      {"", 1},
      {"<a", 1},
      {"<a>&undefined;</a>", 1},
      {"<a/><b/>", 1},
  };
  for (const auto& c : cases) {
    auto d = xml::Document::Create();
    EXPECT_FALSE(d.loadXML(c.text)) << c.text;
    const auto& e = d.parseError();
    EXPECT_NE(e.errorCode, 0) << c.text;
    EXPECT_FALSE(e.reason.empty()) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_FALSE(d.documentElement()) << c.text;
  }
  auto d = xml::Document::Create();
  EXPECT_FALSE(d.loadXML("<a>\n  <b x='1' x='2'/>\n</a>"));
  // srcText is the whole offending source line, indentation included.
  EXPECT_EQ(d.parseError().srcText, "  <b x='1' x='2'/>");
  EXPECT_GT(d.parseError().linepos, 0);
  // A later good load clears the error.
  EXPECT_TRUE(d.loadXML("<ok/>"));
  EXPECT_EQ(d.parseError().errorCode, 0);
}

TEST(XmlDocument, NoExternalEntitiesOrNetwork) {
  TempDir dir;
  std::string secret = dir.Write("secret.txt", "SECRET");
  std::string text = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret +
                     "\"><!ENTITY n SYSTEM \"http://127.0.0.1:9/x\">]><a>&e;&n;</a>";
  auto d = xml::Document::Create();
  // Both outcomes are accepted: the load may be refused, or it may succeed as long as the content
  // of the file stays out of the text.
  if (d.loadXML(text)) {
    EXPECT_EQ(d.documentElement().text().find("SECRET"), std::string::npos);
  }
}

TEST(XmlDocument, LoadFile) {
  TempDir dir;
  auto d = xml::Document::Create();
  EXPECT_TRUE(d.load(dir.Write("a.xml", "<?xml version=\"1.0\"?>\n<a><b>1</b></a>\n")));
  EXPECT_EQ(d.documentElement().nodeName(), "a");
  // A missing file is reported by the return value and parseError, not by an exception, and the
  // root from the earlier good load is gone afterwards.
  EXPECT_FALSE(d.load(dir.path() + "/missing.xml"));
  EXPECT_FALSE(d.parseError().reason.empty());
  EXPECT_FALSE(d.documentElement());
  EXPECT_FALSE(d.load(dir.path()));  // a folder
}

TEST(XmlDocument, XPathWithSelectionNamespaces) {
  auto d = Load(
      "<TarnelDoc><TarnelRequest xmlns:kivoreq=\"CopyJob.xsd\">"
      "<kivoreq:RequestType>CopyJob</kivoreq:RequestType>"
      "<kivoreq:ParameterList><value n=\"1\">5</value><value n=\"2\">6</value>"
      "</kivoreq:ParameterList></TarnelRequest></TarnelDoc>");
  // An undeclared prefix or a malformed expression throws, while a valid expression that matches
  // nothing gives a null handle or an empty list.
  EXPECT_THROW(d.selectSingleNode("//k:RequestType"), xml::DomError);  // prefix not declared
  EXPECT_TRUE(d.setProperty("SelectionLanguage", "XPath"));
  // Both quote styles and repeated blanks between declarations are accepted. Matching goes by
  // namespace URI, so k finds elements that the document itself writes with the prefix kivoreq.
  EXPECT_TRUE(d.setProperty("SelectionNamespaces", "xmlns:k='CopyJob.xsd'  xmlns:z=\"z\""));
  auto t = d.selectSingleNode("//k:RequestType");
  ASSERT_TRUE(t);
  EXPECT_EQ(t.text(), "CopyJob");
  EXPECT_EQ(t.nodeName(), "kivoreq:RequestType");
  EXPECT_EQ(t.baseName(), "RequestType");
  EXPECT_EQ(t.namespaceURI(), "CopyJob.xsd");
  auto values = d.selectNodes("//value");
  ASSERT_EQ(values.length(), 2u);
  EXPECT_EQ(values.item(1).getAttribute("n"), "2");
  // An index past the end gives a null handle instead of throwing.
  EXPECT_FALSE(values.item(2));
  EXPECT_EQ(d.selectSingleNode("//value[@n=2]").typedIntValue(), 6);
  auto attr = d.selectSingleNode("//value/@n");
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr.nodeType(), xml::NodeType::Attribute);
  EXPECT_EQ(attr.xml(), "n=\"1\"");
  EXPECT_FALSE(d.selectSingleNode("//nothing"));
  EXPECT_EQ(d.selectNodes("//nothing").length(), 0u);
  EXPECT_THROW(d.selectNodes("//value["), xml::DomError);
  EXPECT_EQ(d.selectNodes("count(//value)").length(), 0u);  // not a node set
  EXPECT_EQ(d.getElementsByTagName("value").length(), 2u);
  // The wildcard counts the root as well: TarnelDoc, TarnelRequest, RequestType, ParameterList and
  // two value elements make 6.
  EXPECT_EQ(d.getElementsByTagName("*").length(), 6u);
  EXPECT_FALSE(d.setProperty("SelectionNamespaces", "xmlns:a="));
  EXPECT_FALSE(d.setProperty("Unknown", "x"));
}

// Blanks around the number are ignored and the range is that of a signed 32-bit integer, with both
// limits accepted. Text that is not wholly a number, such as 12abc or an empty element, gives
// kTypeMismatch, while 99999999999 is a number that does not fit and gives kOverflow.
TEST(XmlDocument, TypedIntValue) {
  auto d = Load("<r><a>42</a><b> -7 </b><c>abc</c><d>12abc</d><e/><f>99999999999</f>"
                "<g>2147483647</g><h>-2147483648</h></r>");
  EXPECT_EQ(d.selectSingleNode("//a").typedIntValue(), 42);
  EXPECT_EQ(d.selectSingleNode("//b").typedIntValue(), -7);
  EXPECT_EQ(d.selectSingleNode("//g").typedIntValue(), 2147483647);
  EXPECT_EQ(d.selectSingleNode("//h").typedIntValue(), INT32_MIN);
  for (const char* p : {"//c", "//d", "//e"}) {
    try {
      d.selectSingleNode(p).typedIntValue();
      // Reached only when the call above did not throw; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << p;
    } catch (const xml::DomError& e) {
      EXPECT_EQ(e.Error(), xml::kTypeMismatch) << p;
    }
  }
  try {
    d.selectSingleNode("//f").typedIntValue();
    ADD_FAILURE();
  } catch (const xml::DomError& e) {
    EXPECT_EQ(e.Error(), xml::kOverflow);
  }
}

TEST(XmlDocument, NullHandlesThrowPointerErrors) {
  // Default-constructed handles refer to nothing, unlike the result of Document::Create, so even
  // loadXML has to throw here.
  xml::Node n;
  xml::Document d;
  for (auto f : std::initializer_list<std::function<void()>>{
           [&] { n.text(); }, [&] { n.selectSingleNode("a"); }, [&] { d.loadXML("<a/>"); },
           [&] { n.xml(); }}) {
    try {
      f();
      ADD_FAILURE();
    } catch (const xml::DomError& e) {
      EXPECT_EQ(e.Error(), xml::kEPointer);
    }
  }
}

TEST(XmlDocument, EditingKeepsHandlesValid) {
  auto d = Load("<MachineConfig><trayInfo><value>1</value></trayInfo><other/></MachineConfig>");
  auto root = d.documentElement();
  // Taken before the edits, so that the checks below can show what these handles see once their
  // nodes have left the tree.
  auto old = d.selectSingleNode("//trayInfo");
  auto oldValue = d.selectSingleNode("//trayInfo/value");

  auto other = Load("<trayInfo><value>2</value></trayInfo>");
  // Nodes do not move between documents.
  EXPECT_THROW(root.replaceChild(other.documentElement(), old), xml::DomError);

  auto fresh = d.createElement("trayInfo");
  auto v = d.createElement("value");
  // setText takes plain text, not markup; escaping happens when the tree is serialised. In
  // attribute values the double quote is escaped too.
  v.setText("3 & <4>");
  fresh.appendChild(v);
  fresh.setAttribute("kind", "a\"b&c");
  EXPECT_EQ(root.replaceChild(fresh, old), old);
  EXPECT_EQ(root.xml(),
            "<MachineConfig><trayInfo kind=\"a&quot;b&amp;c\"><value>3 &amp; &lt;4&gt;</value>"
            "</trayInfo><other/></MachineConfig>");
  EXPECT_EQ(oldValue.text(), "1");  // detached but alive
  EXPECT_EQ(old.xml(), "<trayInfo><value>1</value></trayInfo>");

  // Texts appended side by side stay separate nodes.
  auto o = d.selectSingleNode("//other");
  o.appendChild(d.createTextNode("a"));
  o.appendChild(d.createTextNode("b"));
  // libxml2's xmlAddChild merges adjacent text nodes and frees the added one, which would leave a
  // handle to it dangling. The count of 2 shows that no merge took place.
  EXPECT_EQ(o.childNodes().length(), 2u);
  EXPECT_EQ(o.text(), "ab");

  // setText detaches the children that handles still hold.
  auto firstText = o.firstChild();
  o.setText("z");
  EXPECT_EQ(firstText.text(), "a");
  EXPECT_EQ(o.xml(), "<other>z</other>");

  EXPECT_EQ(root.removeChild(o), o);
  // The first removal already detached o, so it is no longer a child of root and a second removal
  // throws.
  EXPECT_THROW(root.removeChild(o), xml::DomError);
  EXPECT_THROW(fresh.appendChild(root), xml::DomError);  // would hold itself
  EXPECT_TRUE(fresh.removeAttribute("kind"));
  EXPECT_FALSE(fresh.getAttribute("kind"));
  EXPECT_FALSE(fresh.removeAttribute("kind"));
  // A detached node can be put back into its own document; here it lands in front of fresh and
  // becomes the first child.
  root.insertBefore(o, fresh);
  EXPECT_EQ(root.firstChild(), o);

  // An element created and never attached is freed with the document.
  d.createElement("loose").appendChild(d.createElement("child"));
}

TEST(XmlDocument, ReplaceRootAndReloadKeepOldNodes) {
  auto d = Load("<a><b>1</b></a>");
  auto b = d.selectSingleNode("//b");
  auto n = d.createElement("z");
  d.replaceChild(n, d.documentElement());
  EXPECT_EQ(d.documentElement().nodeName(), "z");
  EXPECT_TRUE(d.loadXML("<c/>"));
  EXPECT_EQ(b.text(), "1");  // the old tree lives while held
  // Serialising the document adds a line break after the root, while the xml of a single node has
  // none.
  EXPECT_EQ(d.xml(), "<c/>\n");
  // A document holds one root element, so a second one is refused while c is in place.
  EXPECT_THROW(d.appendChild(d.createElement("second")), xml::DomError);
}

TEST(XmlDocument, Utf8SurvivesRoundTrip) {
  // Holds a two-byte and a three-byte UTF-8 sequence; both must come back as the same bytes, not
  // as numeric character references.
  auto d = Load("<a t=\"\xC3\xA9\">\xE2\x82\xAC</a>");
  EXPECT_EQ(d.documentElement().text(), "\xE2\x82\xAC");
  EXPECT_EQ(d.documentElement().xml(), "<a t=\"\xC3\xA9\">\xE2\x82\xAC</a>");
}

// RequestType and ParameterList are global elements, so each can be validated on its own inside
// parents that have no namespace. Because of elementFormDefault, count must be in Job.xsd too,
// hence k:count in the documents below.
constexpr const char* kSchema =
    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"Job.xsd\" "
    "xmlns=\"Job.xsd\" elementFormDefault=\"qualified\">"
    "<xs:element name=\"RequestType\" type=\"xs:string\"/>"
    "<xs:element name=\"ParameterList\"><xs:complexType><xs:sequence>"
    "<xs:element name=\"count\" type=\"xs:int\"/></xs:sequence></xs:complexType></xs:element>"
    "</xs:schema>";

TEST(SchemaCache, ValidatesElementsOfCachedNamespacesOnLoad) {
  TempDir dir;
  auto cache = std::make_shared<xml::SchemaCache>();
  EXPECT_FALSE(cache->add("Job.xsd", dir.path() + "/none.xsd"));
  EXPECT_FALSE(cache->lastError().empty());
  // This call also writes job.xsd, which the successful add below reads again, so the order
  // matters.
  EXPECT_FALSE(cache->add("Other.xsd", dir.Write("job.xsd", kSchema)));  // wrong namespace
  EXPECT_FALSE(cache->add("Job.xsd", dir.Write("bad.xsd", "<xs:schema xmlns:xs=\"x\"/>")));
  ASSERT_TRUE(cache->add("Job.xsd", dir.path() + "/job.xsd")) << cache->lastError();
  EXPECT_TRUE(cache->contains("Job.xsd"));
  EXPECT_EQ(cache->namespaces(), std::vector<std::string>{"Job.xsd"});

  auto d = xml::Document::Create();
  // The document shares the cache instead of copying it: after the remove further down, the bad
  // text loads without another setSchemas.
  d.setSchemas(cache);
  const std::string good =
      "<TarnelDoc><TarnelRequest xmlns:k=\"Job.xsd\"><k:RequestType>Job</k:RequestType>"
      "<k:ParameterList><k:count>3</k:count></k:ParameterList></TarnelRequest></TarnelDoc>";
  EXPECT_TRUE(d.loadXML(good)) << d.parseError().reason;
  std::string bad = good;
  // Turns the count from 3 into x, which is not an xs:int, and leaves the rest of the text alone.
  bad.replace(bad.find(">3<"), 3, ">x<");
  EXPECT_FALSE(d.loadXML(bad));
  EXPECT_NE(d.parseError().errorCode, 0);
  EXPECT_FALSE(d.parseError().reason.empty());
  EXPECT_FALSE(d.documentElement());
  // Elements of other namespaces are not checked.
  EXPECT_TRUE(d.loadXML("<TarnelDoc><x:y xmlns:x=\"Else.xsd\"/></TarnelDoc>"));
  cache->remove("Job.xsd");
  EXPECT_EQ(cache->length(), 0u);
  EXPECT_TRUE(d.loadXML(bad));
  d.setSchemas(nullptr);
  EXPECT_FALSE(d.validate());
}

// Numbers with white space around them validate as the numbers they are; the document keeps
// its text as it was; other values are still refused.
TEST(SchemaCache, WhiteSpaceAroundANumberIsCollapsed) {
  TempDir dir;
  auto cache = std::make_shared<xml::SchemaCache>();
  ASSERT_TRUE(cache->add("Job.xsd", dir.Write("job.xsd", kSchema))) << cache->lastError();
  auto d = xml::Document::Create();
  d.setSchemas(cache);
  const struct {
    const char* count;
    // Collapsing trims the ends only as far as a number can use it: "3 4" keeps its inner blank, a
    // blank-only value becomes empty, and 99999999999 exceeds the 32-bit xs:int.
    bool valid;
  } cases[] = {{"3\n", true}, {"\n\t 3 \n", true}, {"-12\n", true}, {"3 4", false}, {"x\n", false},
               {" \n", false}, {"99999999999\n", false}};
  for (const auto& c : cases) {
    const std::string text = std::string("<TarnelDoc><TarnelRequest xmlns:k=\"Job.xsd\"><k:RequestType>Job</k:RequestType>"
                                         "<k:ParameterList><k:count>") +
                             c.count + "</k:count></k:ParameterList></TarnelRequest></TarnelDoc>";
    EXPECT_EQ(d.loadXML(text), c.valid) << c.count << ": " << d.parseError().reason;
    if (c.valid) {
      // local-name() finds count without declaring a selection prefix. The text is compared with
      // its white space, since validation must not alter the tree.
      EXPECT_EQ(d.documentElement().selectSingleNode("//*[local-name()='count']").text(), c.count);
    }
  }
}

// The library's own allocator calls, counted while a document is serialised.
std::atomic<int> g_xmlReallocs{0};
void* CountingRealloc(void* p, size_t n) {
  ++g_xmlReallocs;
  return std::realloc(p, n);
}
char* Strdup(const char* s) { return ::strdup(s); }

// A large text node is serialised in a few growth steps, not one per written chunk (which made
// loading a large string table quadratic in its size).
TEST(XmlDocument, LargeTextSerialisesInFewGrowthSteps) {
  xmlFreeFunc freeFn;
  xmlMallocFunc mallocFn;
  xmlReallocFunc reallocFn;
  xmlStrdupFunc strdupFn;
  ASSERT_EQ(xmlMemGet(&freeFn, &mallocFn, &reallocFn, &strdupFn), 0);
  // The replacements use the C heap. Blocks allocated before the swap may be freed after it, and
  // the reverse, so the saved functions have to use that heap as well.
  ASSERT_EQ(xmlMemSetup(std::free, std::malloc, CountingRealloc, Strdup), 0);
  auto d = xml::Document::Create();
  const std::string text(4 << 20, 'x');
  ASSERT_TRUE(d.loadXML("<MasterStrings><ID0001>" + text + "</ID0001></MasterStrings>"));
  // Reset after the parse, so that only the reallocations made by d.xml() are counted.
  g_xmlReallocs = 0;
  const std::string out = d.xml();
  const int reallocs = g_xmlReallocs;
  xmlMemSetup(freeFn, mallocFn, reallocFn, strdupFn);
  EXPECT_NE(out.find("<ID0001>" + text + "</ID0001>"), std::string::npos);
  // Doubling a 4 KiB buffer up to 4 MiB takes 10 steps, while growing it by 4 KiB at a time would
  // take over 1000, so 100 separates the two clearly.
  EXPECT_LT(reallocs, 100);
}

TEST(XmlDocument, LargeAndHostileInputs) {
  auto d = xml::Document::Create();
  std::string big = "<a>" + std::string(1 << 20, 'x') + "</a>";
  EXPECT_TRUE(d.loadXML(big));
  EXPECT_EQ(d.documentElement().text().size(), 1u << 20);
  // Cuts the closing tag down to its first two characters, so the element never ends.
  EXPECT_FALSE(d.loadXML(big.substr(0, big.size() - 2)));
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(d.loadXML(deep));
  // Entity expansion bomb.
  std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  // Each entity names the previous one ten times: a is 10 characters, e0 would expand to 100 and
  // e9 to 10 to the power of 11.
  for (int i = 0; i < 10; ++i) {
    std::string name = "e" + std::to_string(i);
    bomb += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&" + prev + ";";
    bomb += "\">";
    prev = name;
  }
  bomb += "]><r>&" + prev + ";</r>";
  if (d.loadXML(bomb)) {
    // Kept as a reference, never expanded into the tree.
    EXPECT_LT(d.xml().size(), 100000u);
  }
}

}  // namespace
