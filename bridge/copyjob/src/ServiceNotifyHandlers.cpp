#include "ServiceNotifyHandlers.h"

#include <cstdio>

#include "BridgeLog.h"
#include "CopyJobText.h"

namespace {

// Reads a field; a failure is logged with the whole message.
bool Into(int32_t* field, const xml::Node& doc, const std::string& xpath, const char* missing, const Bstr& text) {
  const auto v = ReadNotifyInt(doc, xpath, missing, Str(text));
  if (!v) return false;
  *field = *v;
  return true;
}

}  // namespace

bool CSMServiceUnion::Parse(const Bstr& text, int) {
  xml::Document doc;
  const Prefix prefix =
      ParsePrefix(text, &doc, "SMServiceUnion: CoCreateInstance fails", "SMServiceUnion: LoadXML fails");
  if (prefix == Prefix::NotMine) return false;
  if (prefix != Prefix::Loaded) return true;
  if (!Into(&m_nAttribute, doc, "//attribute", "SMServiceUnion: Can't find attribute in SMServiceUnion", text)) return true;
  if (m_nAttribute != 484) {
    char info[80];
    std::snprintf(info, sizeof info, "SMServiceUnion: Don't care about attribute %d", m_nAttribute);
    PostLogMessage(LOG_TYPE_ERROR, info);
    return true;
  }
  PostLogMessage(LOG_TYPE_TRACE, "SMServiceUnion: Got PLATFORMMODES attribute");
  xml::Node copier;
  try {
    copier = doc.selectSingleNode("//SMServiceUnionUnion/platformModes/value[*/digitalCopier]");
  } catch (const xml::DomError&) {
  }
  if (!copier) {
    LogText(LOG_TYPE_ERROR, "SMServiceUnion: Can't find value with child digitalCopier", Str(text));
    return true;
  }
  Into(&m_nMode, copier, "mode", "SMServiceUnion: Can't find mode in digitalCopier value node", text);
  return true;
}

bool CTripleAServiceUnion::Parse(const Bstr& text, int) {
  xml::Document doc;
  const Prefix prefix =
      ParsePrefix(text, &doc, "SMServiceUnion: CoCreateInstance fails", "Can't create instance of XML doc");
  if (prefix == Prefix::NotMine) return false;
  if (prefix != Prefix::Loaded) return true;
  if (!Into(&m_nAttribute, doc, "//attribute", "Can't selectSingleNode on //attribute", text)) return true;
  if (m_nAttribute != 254) {
    char info[96];
    std::snprintf(info, sizeof info, " zuq TRIPLEA ServiceUnion:  default case  attribute %d", m_nAttribute);
    PostLogMessage(LOG_TYPE_ERROR, info);
    return true;
  }
  // The policy sits in the first entry of the service policy list.
  xml::Node policy;
  try {
    policy = doc.selectSingleNode("//TripleAServiceUnionUnion//*/authPolicy");
  } catch (const xml::DomError&) {
  }
  if (!policy) {
    LogText(LOG_TYPE_ERROR, "SMServiceUnion: Can't find value with child ", Str(text));
    return true;
  }
  PostLogMessage(LOG_TYPE_TRACE, "TripleAServiceUnion: Got AUTH POLICY  attribute");
  Into(&m_nPolicy, policy, ".", "SMServiceUnion: Can't find value with child ", text);
  return true;
}

bool CMarkServiceObjectUnion::Parse(const Bstr& text, int) {
  xml::Document doc;
  const Prefix prefix = ParsePrefix(text, &doc, "MarkServiceObjectUnion: CoCreateInstance fails",
                                    "MarkServiceObjectUnion: LoadXML fails");
  if (prefix == Prefix::NotMine) return false;
  if (prefix != Prefix::Loaded) return true;
  const std::string tray = "//MarkServiceObjectUnionUnion/trayInfo/";
  if (!Into(&m_nObjectType, doc, "//objectType", "MarkServiceObjectUnion: Can't find objectType", text) ||
      !Into(&m_nAttribute, doc, "//attribute", "MarkServiceObjectUnion: Can't find attribute", text) ||
      m_nObjectType != 0 ||
      !Into(&m_nTrain, doc, tray + "trayId/mId/trainPosition", "MarkServiceObjectUnion: Can't find trainPosition", text) ||
      !Into(&m_nStack, doc, tray + "trayId/mId/stackPosition", "MarkServiceObjectUnion: Can't find stackPosition", text) ||
      !Into(&m_nLocation, doc, tray + "trayId/tLocation", "MarkServiceObjectUnion: Can't find tLocation", text) ||
      m_nAttribute != 122) {
    return true;
  }
  Into(&m_nActiveState, doc, tray + "trayInfo/MarkServiceTrayUnionUnion/activeState",
       "MarkServiceObjectUnion: Can't find activeState", text);
  return true;
}

bool CMarkServiceObjectStateReportUnion::Parse(const Bstr& text, int) {
  xml::Document doc;
  const Prefix prefix = ParsePrefix(text, &doc, "MarkServiceObjectStateReportUnion - CoCreateInstance fails",
                                    "MarkServiceObjectStateReportUnion - LoadXML fails");
  if (prefix == Prefix::NotMine) return false;
  if (prefix != Prefix::Loaded) return true;
  const std::string p = "//*/*/*/MarkServiceObjectStateReportUnionUnion/trayUpdate";
  if (!Into(&m_nObjectType, doc, "//*/*/*/objectType", "MarkServiceObjectStateReportUnion - can't get object type", text) ||
      m_nObjectType != 0 ||
      !Into(&m_nTrain, doc, p + "/id/mId/trainPosition", "MarkServiceObjectStateReportUnion - can't get train", text) ||
      !Into(&m_nStack, doc, p + "/id/mId/stackPosition", "MarkServiceObjectStateReportUnion - can't get stack", text) ||
      !Into(&m_nLocation, doc, p + "/id/tLocation", "MarkServiceObjectStateReportUnion - can't get tLocation", text)) {
    return true;
  }
  Into(&m_nState, doc, p + "/state", "MarkServiceObjectStateReportUnion - can't get state", text);
  return true;
}
