// Tray changes reported by the copier, applied to the MarkTrayLOAValues section.
#include <vector>

#include "common/Logger.h"
#include "common/XmlTagHelpers.h"
#include "service/CfgInfoDoc.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

// The closing slash asks GetXmlPath for what is inside the element; a path without it yields the
// element with its own tags.
constexpr const char* kTrayInfoPath = "/TrayChangedReport/MarkServiceObjectUnionUnion/trayInfo/trayInfo/";
constexpr const char* kTrayIdPath = "/TrayChangedReport/MarkServiceObjectUnionUnion/trayInfo/trayId/";

// Gives -1 when there is no text to look in, so a part missing from an id takes part in
// comparisons as -1.
int32_t IntOf(const char* name, const Bstr& text) {
  if (!text) return -1;
  return GetElementInt(GetElementByTag(name, text, false));
}

// Whether a value holds a trayId, and which.
bool TrayIdOf(const Bstr& value, int32_t* train, int32_t* stack, int32_t* location) {
  // Passing false keeps the element's own tags, and true returns only what is between them. The
  // outputs are written only when a trayId is found, so callers must not read them after a false
  // result.
  Bstr id = GetElementByTag("trayId", value, false);
  if (!id) return false;
  *train = IntOf("trainPosition", id);
  *stack = IntOf("stackPosition", id);
  *location = IntOf("tLocation", id);
  return true;
}

// An absent element and an empty one both come back as an empty string, so a caller that must tell
// them apart has to test the Bstr itself.
std::string ContentOf(const char* name, const Bstr& text) {
  Bstr c = GetElementByTag(name, text, true);
  return c ? *c : std::string();
}

}  // namespace

// Filters the report, reads which tray it names, and lets the attribute number pick the update. On
// every false return text_ is as it was, because RewriteTray assigns it only as its last act.
bool CCfgInfoDoc::UpdateDocWithReportedTrayInfo(const std::string& report) {
  PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::UpdateDocWIthReportedTrayInfo called", report.c_str());
  if (!complete_) return false;
  const Bstr text = report;
  Bstr objectType = GetElementByTag("objectType", text, true);
  // An enumeration holds the element named by its value; a bare number is read as it stands.
  if (!objectType) return false;
  // GetElementInt expects a start tag before the number, so a bare "3" becomes "<x>3" and is then
  // refused, while "0" becomes "<x>0" and passes. Only object type 0 goes on.
  if (GetElementInt(objectType->find('<') != std::string::npos ? *objectType : "<x>" + *objectType) != 0) return false;
  Bstr info = GetXmlPath(text, kTrayInfoPath);
  Bstr id = GetXmlPath(text, kTrayIdPath);
  if (!info || !id) return false;
  int32_t location = IntOf("tLocation", id);
  Bstr mId = GetElementByTag("mId", id, false);
  // The two positions sit in mId, but tLocation sits beside it in the trayId. Without an mId both
  // positions are -1.
  int32_t train = IntOf("trainPosition", mId), stack = IntOf("stackPosition", mId);
  bool updated = false;
  switch (IntOf("attribute", info)) {
    case 101: updated = updateMediumSelectionInfo(*info, train, stack, location); break;
    case 122: updated = updateTrayActiveStateInfo(*info, train, stack, location); break;
    case 1007: updated = updateMediumSizeListInfo(*info, train, stack, location); break;
    default: return false;
  }
  if (!updated) return false;
  // Has to follow the update, since only then does text_ hold the new tray values.
  CreateXMLTraySection();
  return true;
}

// All four medium values go into a single RewriteTray call, so the document text changes once with
// all of them or not at all.
bool CCfgInfoDoc::updateMediumSelectionInfo(const std::string& info, int32_t train, int32_t stack, int32_t location) {
  Bstr medium = GetElementByTag("medium", info, true);
  if (!medium) return false;
  Replacement r[] = {{"mediumColor", ContentOf("mColor", medium)},
                     {"mediumType", ContentOf("mType", medium)},
                     {"mediumSize", ContentOf("mSize", medium)},
                     {"mediumWeight", ContentOf("mWeight", medium)}};
  PostLogMessage(LOG_TYPE_TRACE, "updateMediumSelectionInfo - mediumColor value ", r[0].content.c_str());
  PostLogMessage(LOG_TYPE_TRACE, "updateMediumSelectionInfo - mediumType value ", r[1].content.c_str());
  PostLogMessage(LOG_TYPE_TRACE, "updateMediumSelectionInfo - mediumSize NEW value", r[2].content.c_str());
  PostLogMessage(LOG_TYPE_TRACE, "updateMediumSelectionInfo - mediumWeight value ", r[3].content.c_str());
  return RewriteTray(r, 4, train, stack, location);
}

bool CCfgInfoDoc::updateTrayActiveStateInfo(const std::string& info, int32_t train, int32_t stack, int32_t location) {
  // The state's content, in the layout of the tray value it replaces.
  Bstr state = GetElementByTag("activeState", info, true);
  // Stopping here keeps an absent state from being written over the tray's value as empty content.
  if (!state) return false;
  Replacement r[] = {{"trayActiveState", *state}};
  return RewriteTray(r, 1, train, stack, location);
}

bool CCfgInfoDoc::updateMediumSizeListInfo(const std::string& info, int32_t train, int32_t stack, int32_t location) {
  Bstr size = GetXmlPath(info, "/MarkServiceTrayUnionUnion/mediumSizeCandidates/value/");
  // When the exact path finds nothing, the value is looked for by tag name inside
  // mediumSizeCandidates, whatever element encloses that.
  if (!size) {
    Bstr candidates = GetElementByTag("mediumSizeCandidates", info, true);
    size = GetElementByTag("value", candidates, true);
  }
  if (!size) return false;
  PostLogMessage(LOG_TYPE_TRACE, "updateMediumSizeListInfo - mediumSize NEW value", size->c_str());
  Replacement r[] = {{"mediumSize", *size}};
  return RewriteTray(r, 1, train, stack, location);
}

// Tray blocks start at each value holding a trayId; the values of the reported tray's block get
// the replacements, every other value is kept as it was, in order.
bool CCfgInfoDoc::RewriteTray(const Replacement* replacements, size_t count, int32_t train, int32_t stack,
                              int32_t location) {
  // The edits are made on a copy, so a failure halfway leaves text_ whole. True means the section
  // was rewritten, even if no tray matched the ids.
  Bstr doc = text_;
  Bstr section = GetElementByTag("MarkTrayLOAValues", doc, false);
  if (!section) return false;
  std::vector<Bstr> values;
  GetRootChildren(section, values);
  std::string out = "<MarkTrayLOAValues>";
  bool match = false;
  for (Bstr& value : values) {
    int32_t t = 0, s = 0, l = 0;
    // A value without a trayId leaves match alone and so belongs to the block before it. With
    // values A-id, x, B-id and a report for A, match is true for A-id and x and false from B-id
    // on. Values ahead of the first trayId are never changed.
    if (TrayIdOf(value, &t, &s, &l)) match = t == train && s == stack && l == location;
    if (match) {
      for (size_t i = 0; i < count; ++i) {
        const Replacement& r = replacements[i];
        if (!GetElementByTag(r.element, value, false)) continue;
        Bstr changed = value;
        std::string wrapper = std::string("<MarkTrayUnionUnion><") + r.element + ">" + r.content + "</" + r.element +
                              "></MarkTrayUnionUnion>";
        // Both edits work on a copy of the value, which is taken over only if both succeed;
        // otherwise the old value stays. The new union goes right after the attribute element.
        if (DeleteElement("MarkTrayUnionUnion", changed) && InsertAfterElement("attribute", changed, wrapper))
          value = changed;
      }
    }
    out += *value;
  }
  out += "</MarkTrayLOAValues>";
  // The rebuilt section is put back directly after MarkModuleLOAValues, so a document without that
  // element is refused.
  if (!DeleteElement("MarkTrayLOAValues", doc) || !InsertAfterElement("MarkModuleLOAValues", doc, out)) return false;
  text_ = *doc;
  return true;
}
