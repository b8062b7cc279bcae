// The routing block, the router's envelope pieces, the connection status text and the registry.
#include <gtest/gtest.h>

#include "MachConnMgr.h"
#include "NotifyRegistry.h"
#include "Router.h"
#include "xmlutil/XmlScanner.h"

namespace {

// The three readers share one table, so each document is checked for all three ids. They take
// hexadecimal text from the first TarnelClientLibInfo under a TarnelDoc root and answer 0 when
// there is none.
TEST(RoutingBlock, IdReaders) {
  // The second row shows two rules. Parsing stops at the first character that is no hex digit, so
  // "5000000Zq" gives 0x5000000, and a ClientId in a second block is not looked at, so client is
  // 0. The last row's twelve digits do not fit 32 bits and give 0xFFFFFFFF instead of wrapping.
  struct Case {
    const char* doc;
    std::uint32_t client, mach, machConn;
  } cases[] = {
      {"<TarnelDoc><TarnelClientLibInfo><ClientId>10000001</ClientId><MachId>50000002</MachId>"
       "<MachConnId>70000003</MachConnId></TarnelClientLibInfo></TarnelDoc>",
       0x10000001, 0x50000002, 0x70000003},
      {"<TarnelDoc><TarnelClientLibInfo><MachId>5000000Zq</MachId></TarnelClientLibInfo>"
       "<TarnelClientLibInfo><ClientId>10000009</ClientId></TarnelClientLibInfo></TarnelDoc>",
       0, 0x5000000, 0},
      {"<TarnelDoc><TarnelClientLibInfo><ClientId>xyz</ClientId></TarnelClientLibInfo></TarnelDoc>", 0, 0, 0},
      {"<ClientResp><TarnelClientLibInfo><ClientId>1</ClientId></TarnelClientLibInfo></ClientResp>", 0, 0, 0},
      {"not xml", 0, 0, 0},
      {"<TarnelDoc><TarnelClientLibInfo><ClientId>123456789ABC</ClientId></TarnelClientLibInfo></TarnelDoc>", 0xFFFFFFFF,
       0, 0},
  };
  // The document text is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(GetClientIdFromDoc(Bstr(c.doc)), c.client) << c.doc;
    EXPECT_EQ(GetMachIdFromDoc(Bstr(c.doc)), c.mach) << c.doc;
    EXPECT_EQ(GetMachConnIdFromDoc(Bstr(c.doc)), c.machConn) << c.doc;
  }
  // A null text reads like one without an id.
  EXPECT_EQ(GetClientIdFromDoc(Bstr()), 0u);
}

// The expected texts are compared byte for byte, odd line breaks included, so a change in a
// writer's whitespace or in its place of insertion fails here.
TEST(RoutingBlock, WritersInsertTheirExactTexts) {
  // With no block, a writer puts a whole new one straight after the TarnelDoc start tag. The
  // newline that stood there then follows the new block, hence the blank line in the expected
  // text.
  const std::string bare = "<TarnelDoc>\n</TarnelDoc>\n";
  // ClientId and MachId go just before this block's end tag, after the tab that indented it, which
  // makes three tabs before the new element and none before the end tag. MachConnId goes just
  // after the start tag instead.
  const std::string withBlock = "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<X>1</X>\n\t</TarnelClientLibInfo>\n</TarnelDoc>\n";
  // SetSenderClientId adds to the first block only when that block names no client. Where it holds
  // a ClientId or a one-way ClientType, or its inner XML is broken, a new block goes in front and
  // the old one stays untouched behind it. Readers look at the first block, so the id written here
  // is the one they find.
  struct Case {
    const char* name;
    // All writers have this signature: they edit the text in place and tell by the result whether
    // it was an envelope they could use.
    bool (*write)(Bstr&, std::uint32_t);
    std::string in;
    std::string out;
  } cases[] = {
      {"ClientId, no block", AddClientIdToDoc, bare,
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<ClientId>1000000A</ClientId>\n\t</TarnelClientLibInfo>\n\n</TarnelDoc>\n"},
      {"ClientId, block", AddClientIdToDoc, withBlock,
       "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<X>1</X>\n\t\t\t<ClientId>1000000A</ClientId>\n</TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"sender's ClientId, no block", SetSenderClientId, bare,
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<ClientId>1000000A</ClientId>\n\t</TarnelClientLibInfo>\n\n</TarnelDoc>\n"},
      {"sender's ClientId, block naming no client", SetSenderClientId, withBlock,
       "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<X>1</X>\n\t\t\t<ClientId>1000000A</ClientId>\n</TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"sender's ClientId over the sender's own", SetSenderClientId,
       "<TarnelDoc>\n\t<TarnelClientLibInfo><ClientId>10000005</ClientId></TarnelClientLibInfo>\n</TarnelDoc>\n",
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<ClientId>1000000A</ClientId>\n\t</TarnelClientLibInfo>\n"
       "\n\t<TarnelClientLibInfo><ClientId>10000005</ClientId></TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"sender's ClientId over a one-way type", SetSenderClientId,
       "<TarnelDoc>\n\t<TarnelClientLibInfo><ClientType>BasicInterface</ClientType></TarnelClientLibInfo>\n</TarnelDoc>\n",
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<ClientId>1000000A</ClientId>\n\t</TarnelClientLibInfo>\n"
       "\n\t<TarnelClientLibInfo><ClientType>BasicInterface</ClientType></TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"sender's ClientId beside a block that would hide it", SetSenderClientId,
       "<TarnelDoc>\n\t<TarnelClientLibInfo><X></TarnelClientLibInfo>\n</TarnelDoc>\n",
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<ClientId>1000000A</ClientId>\n\t</TarnelClientLibInfo>\n"
       "\n\t<TarnelClientLibInfo><X></TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"MachId, block", AddMachIdToDoc, withBlock,
       "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<X>1</X>\n\t\t\t<MachId>1000000A</MachId>\n</TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"MachConnId, block", AddMachConnIdToDoc, withBlock,
       "<TarnelDoc>\n\t<TarnelClientLibInfo>\t\t<MachConnId>1000000a</MachConnId>\n\n\t\t<X>1</X>\n\t</TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"MachConnId, no block", AddMachConnIdToDoc, bare,
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<MachConnId>1000000a</MachConnId>\n\t</TarnelClientLibInfo>\n\n</TarnelDoc>\n"},
      {"MachId block first", InsertMachIdBlock, withBlock,
       "<TarnelDoc>\t<TarnelClientLibInfo>\n\t\t<MachId>1000000A</MachId>\n\t</TarnelClientLibInfo>\n"
       "\n\t<TarnelClientLibInfo>\n\t\t<X>1</X>\n\t</TarnelClientLibInfo>\n</TarnelDoc>\n"},
  };
  // The exact texts land where the scanner puts "^" (after the start tag) and "$" (before the end tag).
  for (const auto& c : cases) {
    // Each row works on its own copy, because the writer changes the text.
    Bstr doc = c.in;
    // The id ends in a letter so that the case of the digits shows: ClientId and MachId are
    // written as 1000000A, MachConnId as 1000000a.
    EXPECT_TRUE(c.write(doc, 0x1000000A)) << c.name;
    EXPECT_EQ(*doc, c.out) << c.name;
  }
  // An id already there stays; a text that is no envelope is left as it was.
  Bstr has = std::string("<TarnelDoc><TarnelClientLibInfo><ClientId>10000005</ClientId></TarnelClientLibInfo></TarnelDoc>");
  // Kept to show that the text is unchanged, since the result alone cannot tell.
  const Bstr before = has;
  // True means that the document has an id afterwards, not that this one was written: 10000005
  // stays and 10000001 is dropped.
  EXPECT_TRUE(AddClientIdToDoc(has, 0x10000001));
  EXPECT_EQ(has, before);
  Bstr other = std::string("<Other/>");
  EXPECT_FALSE(AddMachIdToDoc(other, 1));
  EXPECT_EQ(*other, "<Other/>");
  // Both start tags and a ClientId are present but neither element is closed, so the writer
  // refuses and must leave no half-made edit.
  Bstr open = std::string("<TarnelDoc><TarnelClientLibInfo><ClientId>10000005</ClientId>");
  EXPECT_FALSE(SetSenderClientId(open, 0x10000001));
  EXPECT_EQ(*open, "<TarnelDoc><TarnelClientLibInfo><ClientId>10000005</ClientId>");
}

// The sender's process goes in the router's first block beside its ClientId: a ClientPid the sender
// wrote, in a block of its own or in one naming no client, never reads as the router's.
TEST(RoutingBlock, TheSendersProcessIsTheRoutersWord) {
  // Reads in two steps: the first path cuts out the first block as a text of its own, the second
  // looks inside that alone. A single path over the whole document might be answered from a later
  // block and hide a misplaced ClientPid.
  const auto firstPid = [](const Bstr& doc) {
    return GetXmlPath(GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo"), "/TarnelClientLibInfo/ClientPid/");
  };
  // The last two rows carry a ClientPid of 1 from the sender. The answer must still be 4242,
  // whether or not that block also names a client.
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"no block", "<TarnelDoc>\n</TarnelDoc>\n"},
      {"a block naming no client", "<TarnelDoc>\n\t<TarnelClientLibInfo><X>1</X></TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"the sender's own ClientPid",
       "<TarnelDoc>\n\t<TarnelClientLibInfo><ClientPid>1</ClientPid></TarnelClientLibInfo>\n</TarnelDoc>\n"},
      {"the sender's ClientId and ClientPid",
       "<TarnelDoc>\n\t<TarnelClientLibInfo><ClientId>10000001</ClientId><ClientPid>1</ClientPid>"
       "</TarnelClientLibInfo>\n</TarnelDoc>\n"},
  };
  for (const auto& c : cases) {
    Bstr doc = c.doc;
    // The order matters: the ClientId is set first, so that the process id has the router's block
    // to go into. The assertions end the test on failure, as the checks below mean nothing without
    // both writes.
    ASSERT_TRUE(SetSenderClientId(doc, 0x1000000A)) << c.name;
    ASSERT_TRUE(AddClientPidToDoc(doc, 4242)) << c.name;
    EXPECT_EQ(GetClientIdFromDoc(doc), 0x1000000Au) << c.name;
    EXPECT_EQ(firstPid(doc), Bstr(std::string("4242"))) << c.name << ": " << *doc;
  }
  // An unknown process writes nothing; a connection document names its opener.
  Bstr doc = std::string("<TarnelDoc>\n</TarnelDoc>\n");
  // Process 0 counts as success although nothing is written, so a caller need not treat an unknown
  // process as an error.
  ASSERT_TRUE(AddClientPidToDoc(doc, 0));
  EXPECT_FALSE(XmlPathExists(doc, "/TarnelDoc/TarnelClientLibInfo"));
  // The document still has no block here, so this call makes the one that SessionPid then joins.
  ASSERT_TRUE(AddMachConnIdToDoc(doc, 7));
  ASSERT_TRUE(AddSessionPidToDoc(doc, 4242));
  EXPECT_EQ(GetXmlPath(GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo"), "/TarnelClientLibInfo/SessionPid/"),
            Bstr(std::string("4242")));
}

// Follows a response as it is built, first the empty frame and then its value, and then the walk
// over a request's parameters.
TEST(RouterElements, NotifyResponseReturnValueAndParameterWalk) {
  Bstr doc = std::string("<TarnelDoc>\n</TarnelDoc>\n");
  // The type name is used twice, as the schema's file name and as the ResponseType text. The
  // response lands before the TarnelDoc end tag.
  ASSERT_TRUE(AppendNotifyResponse(doc, "MachConnChange"));
  // The value goes right after the list's start tag, so its own newline is followed by the one
  // already in the empty list.
  ASSERT_TRUE(InsertReturnValue(doc, Bstr("\t\t\t<Status>Ok</Status>\n")));
  EXPECT_EQ(*doc,
            "<TarnelDoc>\n\t<TarnelNotifyResponse xmlns:kivores = \"MachConnChange.xsd\">\n\t\t<kivores:ResponseType>"
            "MachConnChange</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>\t\t\t<Status>Ok</Status>\n\n"
            "\t\t</kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n</TarnelDoc>\n");
  Bstr none;
  // There is no document to append to.
  EXPECT_FALSE(AppendNotifyResponse(none, "X"));
  Bstr plain = std::string("<TarnelDoc/>");
  // Without a response in the document there is no list to take the value.
  EXPECT_FALSE(InsertReturnValue(plain, Bstr("x")));

  // The five values tell an empty text from an empty element: the second has a start and an end
  // tag, the fourth is a single self-closed tag.
  const Bstr req = std::string(
      "<TarnelDoc><TarnelNotifyRequest><kivoreq:ParameterList array = \"true\"><value>A</value><value></value>"
      "<value>B</value><value/><value>C</value></kivoreq:ParameterList></TarnelNotifyRequest></TarnelDoc>");
  ParameterCursor cursor;
  std::vector<std::string> got;
  // The loop runs while a value is present, not while it is non-empty. The second value is a
  // present but empty text and goes on, the self-closed one yields null and ends the walk, so C is
  // never reached.
  for (Bstr v = FindFirstParameterValue(req, "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/", "value", cursor); v;
       v = NextParameterValue(req, cursor)) {
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "", "B"}));  // ends at the empty element
  // Has the same characters as req, so the refusal below cannot come from a difference in the
  // text.
  const Bstr other = req;
  // Starts the cursor afresh on req, since the loop above ran it to its end.
  FindFirstParameterValue(req, "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/", "value", cursor);
  EXPECT_FALSE(NextParameterValue(other, cursor).has_value());  // the cursor is another document's
  EXPECT_FALSE(FindFirstParameterValue(req, "/TarnelDoc/Nothing/", "value", cursor).has_value());
}

// Codes 1 to 5 each have a status element of their own, and 9 stands for a code outside them,
// which becomes error. A null document gives the status alone.
TEST(ConnectionStatus, BuildConnectionStatusDoc) {
  // Expected back unchanged after the status, prefix and inner markup included.
  const std::string conx = "<kivoConxInfo:ConnectionInfo><machine><Yarro/></machine></kivoConxInfo:ConnectionInfo>";
  // In the last row the document carries Errors, and code 2 gives error instead of statusChanged.
  // The return values come out in an element named after the response type, here
  // CommunicationStatus, and the Errors element is copied after it.
  struct Case {
    int code;
    Bstr doc;
    std::string out;
  } cases[] = {
      {1, Bstr(), "<ConnectionStatus>\n\t<status><connected/></status>\n</ConnectionStatus>\n"},
      {2, Bstr(), "<ConnectionStatus>\n\t<status><statusChanged/></status>\n</ConnectionStatus>\n"},
      {3, Bstr(), "<ConnectionStatus>\n\t<status><disconnected/></status>\n</ConnectionStatus>\n"},
      {4, Bstr(), "<ConnectionStatus>\n\t<status><requestNotification/></status>\n</ConnectionStatus>\n"},
      {5, Bstr(), "<ConnectionStatus>\n\t<status><responseNotification/></status>\n</ConnectionStatus>\n"},
      {9, Bstr(), "<ConnectionStatus>\n\t<status><error/></status>\n</ConnectionStatus>\n"},
      {1, "<TarnelDoc>" + conx + "</TarnelDoc>",
       "<ConnectionStatus>\n\t<status><connected/></status>\n" + conx + "</ConnectionStatus>\n"},
      {2,
       std::string("<TarnelDoc><TarnelNotifyResponse ver=\"1.0\"><kivores:ResponseType>CommunicationStatus"
                   "</kivores:ResponseType><kivores:ReturnValueList><commLoss>1</commLoss></kivores:ReturnValueList>"
                   "</TarnelNotifyResponse><Errors ver=\"1.0\"><Error><number>5</number></Error></Errors></TarnelDoc>"),
       "<ConnectionStatus>\n\t<status><error/></status>\n<CommunicationStatus ><commLoss>1</commLoss></CommunicationStatus>"
       "<Errors ver=\"1.0\"><Error><number>5</number></Error></Errors></ConnectionStatus>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildConnectionStatusDoc(c.code, c.doc), c.out) << c.code;
}

// Builds a registration request. The values are raw XML put straight into the parameter list, so a
// test can pass none, one or repeated value elements; clientId is the hexadecimal text as it
// stands in the document.
Bstr Registration(const char* values, const char* clientId = "10000001", const char* machId = nullptr) {
  std::string doc = "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<ClientId>" + std::string(clientId) + "</ClientId>\n";
  // The MachId line appears only when one is given; a null pointer must not reach std::string.
  if (machId) doc += "\t\t<MachId>" + std::string(machId) + "</MachId>\n";
  doc += "\t</TarnelClientLibInfo>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
         "\t\t<kivoreq:ParameterList array = \"true\">" +
         std::string(values) + "</kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n";
  return doc;
}

// A hand-off to an apartment that cannot take it leaves the text with its holder.
TEST(ApartmentSlot, AFailedHandOffKeepsTheText) {
  // Two ways to fail: a slot still at zero, and one that names a thread which does not exist,
  // where the failure shows only when posting.
  struct Case {
    const char* what;
    win::DWORD thread;
    win::UINT message;
  } cases[] = {
      {"never registered", 0, 0},
      {"no such thread", 0x7FFFFFF0, 0x8001},
  };
  for (const auto& c : cases) {
    ApartmentSlot slot;
    // The fields are set directly, so no apartment has to be started for the test.
    slot.thread.store(c.thread);
    slot.message.store(c.message);
    Bstr text = std::string("<TarnelDoc>\n</TarnelDoc>\n");
    EXPECT_FALSE(slot.PostText(text)) << c.what;
    // Compares the whole text, so a slot that had taken it or emptied it would fail here even with
    // the right result above.
    EXPECT_EQ(text, Bstr("<TarnelDoc>\n</TarnelDoc>\n")) << c.what;
  }
}

// Ids count up from the constructor's value, one for each registration whatever its number of
// types: 100, 101, then 102 for the one that lists none.
TEST(NotifyRegistry, LinksTypesAndUnlinksThem) {
  CNotifyRegistry reg(100);
  const std::uint32_t a = reg.RegisterForNotify(Registration("<value>T1</value><value>T1</value><value>T2</value>"));
  const std::uint32_t b = reg.RegisterForNotify(Registration("<value>T1</value>"));
  const std::uint32_t none = reg.RegisterForNotify(Registration(""));
  EXPECT_EQ(a, 100u);
  EXPECT_EQ(b, 101u);
  EXPECT_EQ(none, 102u);
  // An assertion, because the next line dereferences the pointer.
  ASSERT_NE(reg.FindType("T1"), nullptr);
  EXPECT_EQ(reg.FindType("T1")->registrations.size(), 3u);  // a twice, then b
  EXPECT_EQ(reg.FindType("t1"), nullptr);                   // case counts
  // One call removes all that the id linked: both T1 entries and the T2 entry. T1 goes from 3 to
  // 1, leaving b's.
  EXPECT_TRUE(reg.UnregisterForNotify(a));
  EXPECT_EQ(reg.FindType("T1")->registrations.size(), 1u);
  EXPECT_EQ(reg.FindType("T2"), nullptr);  // its last registration went
  // The id is already gone, so a second removal reports false and changes nothing.
  EXPECT_FALSE(reg.UnregisterForNotify(a));
  // 0 is the answer for a request that cannot be read, which is why it must not be given out as an
  // id.
  EXPECT_EQ(reg.RegisterForNotify(Bstr()), 0u);
}

// The counter starts at its highest value, so the next step would reach 0, the failure answer; it
// must go on to 1.
TEST(NotifyRegistry, AnIdOfZeroIsSkippedWhenTheCounterWraps) {
  CNotifyRegistry reg(0xFFFFFFFF);
  EXPECT_EQ(reg.RegisterForNotify(Registration("<value>T</value>")), 0xFFFFFFFFu);
  const std::uint32_t next = reg.RegisterForNotify(Registration("<value>T</value>"));
  EXPECT_EQ(next, 1u);
  // The id given after the wrap must also work for removal.
  EXPECT_TRUE(reg.UnregisterForNotify(next));
}

// Four registrations: two of client 10000001, one of 10000002 with two types, and one with client
// id 0.
TEST(NotifyRegistry, AClientsRegistrationsGoWithIt) {
  CNotifyRegistry reg(1);
  reg.RegisterForNotify(Registration("<value>T</value>", "10000001"));
  reg.RegisterForNotify(Registration("<value>T</value><value>U</value>", "10000002"));
  reg.RegisterForNotify(Registration("<value>U</value>", "10000001"));
  reg.RegisterForNotify(Registration("<value>U</value>", "00000000"));
  // Removes the first and third. The count below is of registrations, not of type links:
  // 10000002's counts once though it is linked to both T and U, so 2 remain.
  reg.DropClient(0x10000001);
  EXPECT_EQ(reg.RegistrationCount(), 2u);
  EXPECT_EQ(reg.FindType("T")->registrations.size(), 1u);
  // The registration made with ClientId 00000000 must survive this; a plain match on the id would
  // remove it.
  reg.DropClient(0);  // id 0 is no client of its own
  EXPECT_EQ(reg.RegistrationCount(), 2u);
}

}  // namespace
