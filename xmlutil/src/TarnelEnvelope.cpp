/*
 * Composes envelope blocks as text and splices them in at a path, and reads values back by path or
 * by plain text search. The Add functions hand their block to InsertXmlAtPathInPlace, which
 * replaces the envelope only once the insertion has produced a text. No state is kept between
 * calls, but order matters: a request block must be there before its parameters, and blocks put
 * right after the root's start tag end up in reverse order of the calls.
 */
#include "xmlutil/TarnelEnvelope.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "xmlutil/XmlScanner.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// As wcstoul with base 16 and a 32-bit unsigned long: blanks, a sign, an optional "0x", hex
// digits; a value out of range gives 0xFFFFFFFF, a minus sign negates.
uint32_t ParseHex32(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // The prefix is skipped only when a hex digit follows: 0x1F gives 31, while 0xg is read as the
  // single digit 0.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])))
    i += 2;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = std::isdigit(static_cast<unsigned char>(s[i]))
                ? s[i] - '0'
                : std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10;
    v = v * 16 + static_cast<uint64_t>(d);
    // Holding the value at the 32-bit maximum keeps the next multiplication by 16 within 64 bits,
    // however long the digits run.
    if (v > UINT32_MAX) overflow = true, v = UINT32_MAX;
  }
  // Tested before the sign, so an out-of-range value gives 0xFFFFFFFF with a minus sign too.
  if (overflow) return UINT32_MAX;
  uint32_t r = static_cast<uint32_t>(v);
  return neg ? static_cast<uint32_t>(0u - r) : r;
}

// The text after the first marker's next ">" up to the next "<" holds the type.
bool HasTypeAfter(const Bstr& text, std::string_view marker, const char* type) {
  if (!text || type == nullptr) return false;
  std::string_view t = *text;
  std::size_t p = t.find(marker);
  if (p == npos) return false;
  std::string_view value;
  if (std::size_t gt = t.find('>', p); gt != npos) {
    std::size_t lt = t.find('<', gt + 1);
    value = t.substr(gt + 1, lt == npos ? npos : lt - gt - 1);
  }
  // The type may be just part of the value: RegisterForNotify is also found in
  // RegisterForNotifyResp.
  return value.find(type) != npos && t.find("<Errors>") == npos;
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  // The formatted text must fit in 255 characters; the blocks formatted here are far shorter.
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

Bstr NewTarnelDoc() { return std::string("<?xml version=\"1.0\"?>\n<TarnelDoc>\n</TarnelDoc>\n"); }

bool InsertXmlAtPathInPlace(Bstr& text, const Bstr& newText, const char* path) {
  if (!text) return false;
  // The result is kept apart until it is known to be good. A null new text also ends here, as the
  // insertion answers null for it.
  Bstr r = InsertXmlAtPath(text, newText, path);
  if (!r) return false;
  text = std::move(r);
  return true;
}

bool AddRequest(Bstr& envelope, const char* requestType) {
  if (requestType == nullptr) return false;
  // The type is written into a quoted attribute and into element text, so quotes and angle
  // brackets must both be escaped.
  std::string type = XmlEscape(requestType);
  return InsertXmlAtPathInPlace(envelope,
                                "\t<TarnelRequest xmlns:kivoreq = \"" + type +
                                    ".xsd\">\n\t\t<kivoreq:RequestType>" + type +
                                    "</kivoreq:RequestType>\n\t</TarnelRequest>\n",
                                "/TarnelDoc/^");
}

bool AddRequestParams(Bstr& envelope, const Bstr& params, bool asArray) {
  if (!envelope) return false;
  if (!params || params->empty()) return true;
  std::size_t cursor = 0;
  XmlToken tok;
  bool hasTag = NextXmlTag(*params, cursor, tok);
  Bstr list = std::string(asArray
                              ? "\t\t<kivoreq:ParameterList array = \"true\"></kivoreq:ParameterList>\n"
                              : "\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\n");
  // Both insertions go just after the start tag, so the parameters put in second land before this
  // line break, and the end tag gets its own line. Plain text such as 5 gets no break, which would
  // become part of the value.
  if (hasTag) list = InsertXmlAtPath(list, std::string("\n\t\t"), "/kivoreq:ParameterList/^");
  list = InsertXmlAtPath(list, params, "/kivoreq:ParameterList/^");
  // The first TarnelRequest in the envelope gets the list. As AddRequest inserts at the front,
  // that is the one added last.
  return list && InsertXmlAtPathInPlace(envelope, list, "/TarnelDoc/TarnelRequest/$");
}

bool AddNotifyRequest(Bstr& envelope, const char* notifyType) {
  if (notifyType == nullptr) return false;
  std::string type = XmlEscape(notifyType);
  return InsertXmlAtPathInPlace(
      envelope,
      "\t<TarnelNotifyRequest xmlns:kivoreq = \"" + type +
          ".xsd\">\n\t\t<kivoreq:RequestType>" + type +
          "</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList array = \"true\">\n\t\t"
          "</kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n",
      "/TarnelDoc/$");
}

bool AddNotifyRequestParam(Bstr& envelope, const Bstr& param) {
  if (!envelope || !param) return false;
  // Inserting before the end tag keeps parameters in call order. With several notify blocks the
  // first one gets them, which is the one added first.
  return InsertXmlAtPathInPlace(envelope, param,
                                "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/$");
}

bool AddLvl1Info(Bstr& envelope, uint32_t threadId, int32_t transId) {
  return InsertXmlAtPathInPlace(
      envelope,
      Format("\t<TarnelLvl1Info>\n\t\t<ThreadID>0x%08" PRIx32 "</ThreadID>\n\t\t<transId>%" PRId32
             "</transId>\n\t</TarnelLvl1Info>\n",
             threadId, transId),
      "/TarnelDoc/^");
}

bool AddLvl2Info(Bstr& envelope, uint32_t lvl2Id, int32_t transaction) {
  Bstr root = GetRootName(envelope);
  // A null envelope or a root of another name also takes the second path, and the insertion then
  // fails.
  const char* path = root == "TarnelDoc" ? "/TarnelDoc/^" : "/AsyncMsgDoc/^";
  return InsertXmlAtPathInPlace(
      envelope,
      Format("\t<TarnelLvl2Info>\n\t\t<Lvl2Id>%08" PRIx32 "</Lvl2Id>\n\t\t<Transaction>%" PRId32
             "</Transaction>\n\t</TarnelLvl2Info>\n",
             lvl2Id, transaction),
      path);
}

bool AddClientLibMachId(Bstr& envelope, uint32_t machId) {
  if (!envelope) return false;
  // An empty MachId element counts as present and is left alone.
  if (XmlPathExists(envelope, "/TarnelDoc/TarnelClientLibInfo/MachId/")) return true;
  std::string id = Format("%08" PRIX32, machId);
  // An existing block gets the id before its end tag, and an empty block element is opened for it;
  // otherwise a whole new block is added below.
  if (XmlPathExists(envelope, "/TarnelDoc/TarnelClientLibInfo/"))
    return InsertXmlAtPathInPlace(envelope, "\t\t<MachId>" + id + "</MachId>\n",
                                  "/TarnelDoc/TarnelClientLibInfo/$");
  return InsertXmlAtPathInPlace(
      envelope, "\t<TarnelClientLibInfo>\n\t\t<MachId>" + id + "</MachId>\n\t</TarnelClientLibInfo>\n",
      "/TarnelDoc/^");
}

bool IsRequestType(const Bstr& text, const char* requestType) {
  return HasTypeAfter(text, "kivoreq:RequestType", requestType);
}

bool IsResponseType(const Bstr& text, const char* responseType) {
  return HasTypeAfter(text, "kivores:ResponseType", responseType);
}

bool GetNotifyId(const Bstr& text, uint32_t& id) {
  id = 0;
  if (!text) return false;
  const char* path = GetRootName(text) == "response"
                         ? "/response/id/"
                         : "/TarnelDoc/TarnelNotifyResponse/kivores:ReturnValueList/id/";
  Bstr value = GetXmlPath(text, path);
  if (!value) return false;
  id = ParseHex32(*value);
  return id != 0;
}

bool MatchRegisterForNotifyResp(const Bstr& text, const Bstr& value, uint32_t& notifyId) {
  // A null value must be turned away here, since it would equal the null read below when the
  // answer holds no registered value.
  if (!value || !IsResponseType(text, "RegisterForNotifyResp")) return false;
  Bstr registered =
      GetXmlPath(text, "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/value/");
  if (registered != value) return false;
  // The result is not checked: true means the value matched, and notifyId is 0 when the answer
  // carries no id.
  GetNotifyId(text, notifyId);
  return true;
}

bool GetLvl2Id(const Bstr& envelope, int32_t& id) {
  id = -1;
  Bstr root = GetRootName(envelope);
  const char* path = root == "TarnelDoc"     ? "/TarnelDoc/TarnelLvl2Info/Lvl2Id/"
                     : root == "AsyncMsgDoc" ? "/AsyncMsgDoc/TarnelLvl2Info/Lvl2Id/"
                                             : nullptr;
  if (path == nullptr) return false;
  Bstr value = GetXmlPath(envelope, path);
  if (!value) return false;
  // Ids from 80000000 up become negative and ffffffff becomes -1, so only the return value tells
  // whether an id was found.
  id = static_cast<int32_t>(ParseHex32(*value));
  return true;
}

bool GetRootChildren(const Bstr& text, std::vector<Bstr>& children) {
  children.clear();
  if (!text) return false;
  std::string_view t = *text;
  std::size_t cursor = 0;
  XmlToken tok;
  if (!NextXmlTag(t, cursor, tok) || tok.kind != XML_TAG_START) return false;
  std::string_view root = tok.name;
  while (NextXmlTag(t, cursor, tok)) {
    // Children are consumed whole, so an end tag met here must be the root's own.
    if (tok.kind == XML_TAG_END) {
      if (tok.name == root) return true;
      children.clear();
      return false;
    }
    // The extent search reads the start tag again, so it has to begin at the tag and not after it.
    std::size_t c = tok.start;
    XmlElementExtent x;
    if (!FindElementExtent(t, c, x)) {
      children.clear();
      return false;
    }
    children.emplace_back(std::string(t.substr(x.start, x.end - x.start)));
    // Going on after the child's end keeps nested elements from being listed as children.
    cursor = x.end;
  }
  // The text ended before the root was closed; the children found so far stay in the vector,
  // unlike in the failures above.
  return false;
}

void FreeBstrArray(std::vector<Bstr>& array) { array.clear(); }
