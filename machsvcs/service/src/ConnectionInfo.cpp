/*
 * Reads the session options and the connection type out of the connection document. Choices are
 * written there as an element whose name is the value, so FirstChildName fetches that name and
 * Choice turns it into a number. Missing or empty options are logged and parsing goes on with a
 * fallback where one is set.
 */
#include "service/ConnectionInfo.h"

#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"
#include "xmlutil/SecretMask.h"

namespace machsvcs {

namespace {

const char kLog[] = "ParseConnectionSessionSubDoc : ";

// The name of the first element inside the text (the content of a choice element).
std::string FirstChildName(const Bstr& content) {
  // Content such as "<usb/>" gives "usb". Null content, no tag at all, or an end tag first gives
  // an empty name.
  if (!content) return {};
  std::size_t cursor = 0;
  XmlToken token;
  if (!NextXmlTag(*content, cursor, token) || token.kind == XML_TAG_END) return {};
  return std::string(token.name);
}

int32_t Choice(const std::string& name, std::initializer_list<std::pair<const char*, int32_t>> table) {
  for (const auto& [n, v] : table)
    if (name == n) return v;
  // An unknown or empty name gives 0, which is also the number of some listed names, so the result
  // alone does not show that a name was found.
  return 0;
}

void Missing(const char* what) { PostLogMessage(LOG_TYPE_ERROR, std::string(kLog) + what + " tag is missing or empty"); }

}  // namespace

void ParseSessionOptions(const std::string& conxInfo, SessionOptions* o) {
  PostLogMessage(LOG_TYPE_TRACE, "ParseConnectionSessionSubDoc entered", MaskSecrets(std::string_view(conxInfo)));
  // Without a closing slash the path yields the sessionOptions element itself, which is why the
  // paths below start again at that name.
  Bstr session = GetXmlPath(Bstr(conxInfo), "/TarnelDoc/kivoConxInfo:ConnectionInfo/sessionOptions");
  if (!session) {
    // Returning here leaves all of the caller's options as they were.
    PostLogMessage(LOG_TYPE_ERROR, std::string(kLog) + "subdoc is NULL");
    return;
  }
  o->mode = 0;
  std::string mode = FirstChildName(GetXmlPath(session, "/sessionOptions/mode/"));
  if (mode.empty()) Missing("mode");
  o->mode = Choice(mode, {{"initiateInstrusive", 4}, {"initiateNonInstrusive", 3}, {"FixedNonInstrusive", 3},
                          {"NonDiagnosticsSession", 0}});

  // Stays true when the element is missing or empty; when there is text, anything other than
  // exactly "true" turns it off.
  o->configReadOnConnect = true;
  Bstr read = GetXmlPath(session, "/sessionOptions/configReadOnConnect/");
  if (read && !read->empty()) {
    o->configReadOnConnect = *read == "true";
  } else {
    Missing("configReadOnConnect");
  }

  // Both are reset first so that values from an earlier parse do not outlive a document without
  // them.
  o->serialNumber.clear();
  o->failOnMismatch = false;
  Bstr serial = GetXmlPath(session, "/sessionOptions/serialNumberOptions");
  if (serial) {
    Bstr number = GetXmlPath(serial, "/serialNumberOptions/serialNumber/");
    if (number && !number->empty()) {
      o->serialNumber = *number;
    } else {
      Missing("serialNumber");
    }
    Bstr fail = GetXmlPath(serial, "/serialNumberOptions/failOnMismatch/");
    if (fail && !fail->empty()) {
      o->failOnMismatch = *fail == "true";
    } else {
      Missing("failOnMismatch");
    }
  } else {
    Missing("serialNumberOptions");
  }

  Bstr autoVersion = GetXmlPath(session, "/sessionOptions/autoVersionSettings");
  // Unlike the options above, autoVersionMode and mismatchSetting keep their former values when
  // this element is absent.
  if (!autoVersion) {
    Missing("autoVersionSettings");
    return;
  }
  std::string avMode = FirstChildName(GetXmlPath(autoVersion, "/autoVersionSettings/mode/"));
  if (avMode.empty()) Missing("autoVersionSettings/mode");
  o->autoVersionMode = Choice(avMode, {{"AutoSwitch", 0}, {"NoSwitchDefault", 1}, {"NoSwitchLastVersion", 2}});
  std::string mismatch = FirstChildName(GetXmlPath(autoVersion, "/autoVersionSettings/mismatchSetting/"));
  if (mismatch.empty()) Missing("mismatchSetting");
  o->mismatchSetting =
      Choice(mismatch, {{"userChoice", 0}, {"defaultVersion", 1}, {"lastVersion", 2}, {"failConnection", 3}});
}

int32_t ParseConnectionType(const std::string& conxInfo, bool* recognised, bool* missing) {
  std::string type = FirstChildName(GetXmlPath(Bstr(conxInfo), "/TarnelDoc/kivoConxInfo:ConnectionInfo/type/"));
  if (missing != nullptr) *missing = type.empty();
  // Lets the caller tell an unknown type from a listed one, as Choice returns 0 for the unknown.
  // Both output pointers may be null.
  if (recognised != nullptr)
    *recognised = type == "serial" || type == "remote" || type == "simulation" || type == "usb";
  return Choice(type, {{"serial", kConnSerial}, {"remote", kConnRemote}, {"simulation", kConnSimulation}, {"usb", kConnUsb}});
}

}  // namespace machsvcs
