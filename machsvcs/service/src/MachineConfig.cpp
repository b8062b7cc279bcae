/*
 * Answers XML requests about the machine out of the configuration text given at construction,
 * which the methods here leave unchanged. ProcessRequest takes the function name from the request
 * and first looks for a section of that name in the text; failing that, CallFunction finds the
 * name in kQueries and Read gets the value for the row's index. BuildResponse puts the envelope
 * round the value, and the answer goes back inside a copy of the request. Errors travel as XML
 * text, just as values do, so a null and an error mean different things along this path.
 */
#include "service/MachineConfig.h"

#include <cstdlib>
#include <vector>

#include "common/XmlTagHelpers.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

struct Query {
  const char* name;
  const char* resultType;
  bool array;
};

// The position of a row is its case number in Read, counted from 0: GetModuleType is row 10,
// GetTraySeq row 19, GetTorvinBoardType row 24. A row put in the middle shifts those after it, so
// the cases have to change with it.
constexpr Query kQueries[MachineConfig::kQueryCount] = {
    {"GetMatchingTraySeq", "MarkTrayAVPSeq", true},
    {"GetModuleId", "ModuleId", false},
    {"GetModuleNumberOfBins", "ShortNatural", false},
    {"GetModuleNumberOfCRUs", "Natural", false},
    {"GetModuleNumberOfComponents", "Natural", false},
    {"GetModuleNumberOfNVMIndexes", "Natural", false},
    {"GetModuleNumberOfTags", "Natural", false},
    {"GetModuleNumberOfTrays", "ShortNatural", false},
    {"GetModuleSerialNumber", "SerialNumber", false},
    {"GetModuleTagSequence", "TagSequence", false},
    {"GetModuleType", "ModuleEnum", false},
    {"GetNumberOfServices", "int", false},
    {"GetPlatformIdList", "PlatformIdList", false},
    {"GetSAKOSettings", "MarkSAKOSettingsAVPSeq", true},
    {"GetServiceListSeq", "ServiceIdList", false},
    {"GetServiceModuleSeq", "ModuleSeq", true},
    {"GetServiceNumberOfModules", "int", false},
    {"GetSwVersion", "PlatformVersionStruct", false},
    {"GetSystemSerialNumber", "String", false},
    {"GetTraySeq", "MarkTrayAVPSeq", true},
    {"IsIot55ppmConfigured", "BOOL", false},
    {"IsModuleInCurrentConfig", "BOOL", false},
    {"IsPlatformInConfig", "BOOL", false},
    {"IsScannerInConfig", "BOOL", false},
    {"GetTorvinBoardType", "TorvinType", false},
};

// Gives the error as text, so that it can stand wherever a value is expected; callers that must
// tell the two apart look for an Error tag.
std::string Error(const char* extraInfo) {
  return CKivoErrorMgr::BuildError(CKivoErrorMgr::ErrorInfo(9004, std::string(extraInfo), std::string("MachineConfig")))
      .value_or("");
}

std::string Trim(const std::string& t) {
  size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
  // Blank text leaves b at npos, and substr from there would throw.
  return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

// The text of an element's content with its tags left out, trimmed: "<TLTray2>2</TLTray2>" and
// "2" read alike.
std::string Inner(const Bstr& content) {
  if (!content) return {};
  std::string out;
  bool inTag = false;
  for (char c : *content) {
    // Texts of neighbouring elements run together: 1 in one element and 2 in the next read as 12.
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (!inTag) out += c;
  }
  return Trim(out);
}

// The first element of that name anywhere in the text, content only, or null.
Bstr Param(const char* name, const std::string& request) { return GetElementByTag(name, request, true); }

// A missing side makes this false, even when both are missing, so an absent element can't pass for
// a match. The comparison is of text, not of numbers: 1 and 01 differ.
bool Same(const Bstr& a, const Bstr& b) { return a && b && Inner(a) == Inner(b); }

// The child elements of a section's element, whole, in order.
std::vector<Bstr> ValuesOf(const Bstr& section) {
  std::vector<Bstr> values;
  if (section) GetRootChildren(section, values);
  return values;
}

// The name of the element right after the value's MarkTrayUnionUnion start tag.
std::string ArmName(const Bstr& value) {
  Bstr content = GetElementByTag("MarkTrayUnionUnion", value, true);
  if (!content) return {};
  std::size_t cursor = 0;
  XmlToken token;
  return NextXmlTag(*content, cursor, token) ? std::string(token.name) : std::string();
}

std::string Join(const std::vector<Bstr>& values, size_t from) {
  std::string out;
  for (size_t i = from; i < values.size(); ++i) out += *values[i];
  return out;
}

}  // namespace

MachineConfig::MachineConfig(Bstr documentText) : doc_(std::move(documentText)) {}

const char* MachineConfig::QueryName(int index) {
  return index >= 0 && index < kQueryCount ? kQueries[index].name : nullptr;
}

// A null text yields a bare, empty Errors element without the envelope. Other text goes in as it
// stands, errors included. Callers without a table row pass -1, which leaves the array attribute
// out.
std::string MachineConfig::BuildResponse(const Bstr& text, const std::string& type, int index) const {
  if (!text) return "<Errors ver =\"1.0\"></Errors>";
  std::string t = type.empty() ? std::string("MachineConfig") : type;
  std::string out = "\t<TarnelResponse xmlns:kivores = \"" + t + ".xsd\" ver = \"1.0\">\r\n";
  out += "\t\t<kivores:ResponseType>" + t + "</kivores:ResponseType>\r\n";
  out += "\t\t<kivores:ReturnValueList";
  if (index != -1 && index >= 0 && index < kQueryCount && kQueries[index].array) out += " array = \"true\"";
  out += ">\r\n" + *text + "\t\t</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n";
  return out;
}

// Works down a chain of checks, where the first that fails decides the answer. A null request
// leaves nothing to put the answer into, so that error comes back alone.
std::string MachineConfig::ProcessRequest(const Bstr& request) const {
  if (!request) return Error("XML Request is NULL.");
  std::string answer;
  if (!doc_) {
    answer = BuildResponse(Error("Machine Configuration document never initialized!"), "MachineConfig", -1);
  } else if (Bstr params = GetElementByTag("ParameterList", *request, false); !params) {
    answer = BuildResponse(Error("XML Request is missing ParameterList."), "MachineConfig", -1);
  } else if (Bstr function = GetElementByTag("function", params, true); !function) {
    // No function element is not an error: the whole content of the document is the answer.
    answer = BuildResponse(GetElementByTag("MachineConfig", doc_, true), "MachineConfig", -1);
  } else if (Trim(*function).empty()) {
    answer = BuildResponse(Error("Function Value is empty."), "MachineConfig", -1);
  } else {
    const std::string name = Trim(*function);
    // Sections come before the table, so a request can name a section such as Platforms directly,
    // with no row for it. A new section with the name of a query would hide that query.
    Bstr section = GetElementByTag(name.c_str(), doc_, true);
    if (section) {
      answer = BuildResponse(section, name, -1);
    } else {
      answer = CallFunction(name, *request);
      if (answer.find("<Error>") != std::string::npos)
        answer = BuildResponse(answer, "MachineConfig", -1);
    }
  }
  Bstr out = *request;
  InsertAfterElement("TarnelRequest", out, answer);
  return *out;
}

std::string MachineConfig::CallFunction(const std::string& name, const std::string& request) const {
  const std::string wanted = Trim(name);
  for (int i = 0; i < kQueryCount; ++i) {
    if (wanted == kQueries[i].name) return BuildResponse(Read(i, request), kQueries[i].resultType, i);
  }
  return Error("Function not found.");
}

// Returns more than the module's own entry: the text runs from the first value with the wanted
// position to the end of the section. Callers search it by tag, so values that stand before the
// position are out of their reach. Failure comes back as an error text.
std::string MachineConfig::FindModuleValue(const std::string& request) const {
  Bstr train = Param("trainPosition", request), stack = Param("stackPosition", request);
  if (!train || !stack) return Error("Check train and stackposition variables.");
  std::vector<Bstr> values = ValuesOf(GetElementByTag("MarkModuleLOAValues", doc_, false));
  for (size_t i = 0; i < values.size(); ++i) {
    if (Same(GetElementByTag("trainPosition", values[i], true), train) &&
        Same(GetElementByTag("stackPosition", values[i], true), stack))
      return Join(values, i);
  }
  return Error("Module not found.");
}

Bstr MachineConfig::Read(int index, const std::string& request) const {
  auto moduleElement = [&](const char* element) { return GetElementByTag(element, FindModuleValue(request), false); };
  auto length = [](const Bstr& section) { return "<Length>" + std::to_string(ValuesOf(section).size()) + "</Length>"; };
  switch (index) {
    case 0: {  // GetMatchingTraySeq
      Bstr feed = Param("feedDirection", request), cross = Param("crossFeedDirection", request);
      if (!feed || !cross) return Error("Check feed and crossfeed variables.");
      std::vector<Bstr> values = ValuesOf(GetElementByTag("MarkTrayLOAValues", doc_, false));
      if (values.empty()) return Error("Tray Seq not found.");
      // The union member of the first value serves as the mark of a new tray: collecting starts at
      // it and stops when it shows up again.
      const std::string arm = ArmName(values[0]);
      size_t at = values.size();
      // The search can stop inside the tray before the wanted one. Say trays fill values 0 to 6
      // and 7 to 13, with the directions in 2 and 9, and only the second tray matches: from 0 to 2
      // the first tray's directions are found, from 3 on those in 9, so at becomes 3. The
      // collecting loop passes over 3 to 6, starts at the mark in 7 and runs to 13.
      for (size_t i = 0; i < values.size() && at == values.size(); ++i) {
        Bstr rest = Join(values, i);
        if (Same(GetElementByTag("feedDirection", rest, true), feed) &&
            Same(GetElementByTag("crossFeedDirection", rest, true), cross))
          at = i;
      }
      std::string out;
      bool collecting = false;
      for (size_t i = at; !arm.empty() && i < values.size(); ++i) {
        bool holds = GetElementByTag(arm.c_str(), values[i], false).has_value();
        if (holds && collecting) break;
        if (holds) collecting = true;
        if (collecting) out += *values[i];
      }
      return out.empty() ? Bstr(Error("Tray Seq not found.")) : Bstr(out);
    }
    case 1: {  // GetModuleId
      Bstr type = Param("modType", request), position = Param("position", request);
      if (!type) return Error("Check moduleId variable.");
      int wanted = std::atoi(Inner(type).c_str());
      int place = position ? std::atoi(Inner(position).c_str()) : 0;
      for (const Bstr& value : ValuesOf(GetElementByTag("moduleSeq", doc_, false))) {
        if (std::atoi(Inner(GetElementByTag("moduleType", value, true)).c_str()) != wanted) continue;
        // Position counts modules of the wanted type from 0, and a missing one means 0. With types
        // 5, 7, 5 and a request for type 5 at position 1, the first 5 lowers place to 0, the 7 is
        // skipped above, and the second 5 is returned.
        if (place-- == 0) return GetElementByTag("moduleId", value, false);
      }
      return Error("Module not found.");
    }
    case 2: return moduleElement("numberOfOutputBins");
    case 3: return moduleElement("numberOfCRUs");
    case 4: return std::nullopt;  // no element of its own: the empty Errors element
    case 5: return moduleElement("numberOfNVMIndexes");
    case 6: return moduleElement("numberOfTags");
    case 7: return moduleElement("numberOfTrays");
    case 8: return moduleElement("serialNumber");
    case 9: return moduleElement("tagSequence");
    case 10: {  // GetModuleType
      Bstr train = Param("trainPosition", request), stack = Param("stackPosition", request);
      if (!train || !stack) return Error("Check train and stackposition variables.");
      for (const Bstr& value : ValuesOf(GetElementByTag("moduleSeq", doc_, false))) {
        if (Same(GetElementByTag("trainPosition", value, true), train) &&
            Same(GetElementByTag("stackPosition", value, true), stack))
          return GetElementByTag("moduleType", value, true);
      }
      return Error("Module sequence not found.");
    }
    case 11: return length(GetElementByTag("Services", doc_, false));
    case 12: {
      Bstr platforms = GetElementByTag("Platforms", doc_, false);
      return length(platforms) + "\n" + platforms.value_or("<Platforms></Platforms>");
    }
    case 14: {
      Bstr services = GetElementByTag("Services", doc_, false);
      return length(services) + services.value_or("<Services></Services>");
    }
    case 15: return GetElementByTag("moduleSeq", doc_, true);
    case 16: return length(GetElementByTag("moduleSeq", doc_, false)) + "\n";
    case 17: return GetElementByTag("SoftwareVersion", doc_, true);
    // This takes the first serialNumber in the document, so the answer hangs on the order of the
    // sections: modules have elements of that name too.
    case 18: return GetElementByTag("serialNumber", doc_, true);
    case 19: {  // GetTraySeq
      Bstr train = Param("trainPosition", request), stack = Param("stackPosition", request),
           location = Param("tLocation", request);
      if (!train || !stack || !location) return Error("Check train, stackposition and trayLocation variables.");
      std::string out;
      bool collecting = false;
      for (const Bstr& value : ValuesOf(GetElementByTag("MarkTrayLOAValues", doc_, false))) {
        Bstr id = GetElementByTag("trayId", value, false);
        // A value with a trayId opens a tray, and those without one belong to the tray named last.
        // So collecting carries over from value to value, and the first foreign id after a match
        // ends the loop.
        if (id) {
          bool match = Same(GetElementByTag("trainPosition", id, true), train) &&
                       Same(GetElementByTag("stackPosition", id, true), stack) &&
                       Same(GetElementByTag("tLocation", id, true), location);
          if (!match && collecting) break;
          collecting = match;
        }
        if (collecting) out += *value;
      }
      return out.empty() ? Bstr(Error("Tray Sequence not found.")) : Bstr(out);
    }
    case 21: {
      std::string found = FindModuleValue(request);
      // FindModuleValue reports failure as text, so the Error tag is the test. A request without
      // train or stack position is therefore answered with false, not with an error.
      return std::string("<boolean>") + (GetElementByTag("Error", found, false) ? "false" : "true") + "</boolean>";
    }
    case 22: {  // IsPlatformInConfig: whole platform ids only
      Bstr wanted = Param("platformId", request);
      if (!wanted) return Error("Check platformId variable.");
      bool found = false;
      for (const Bstr& value : ValuesOf(GetElementByTag("Platforms", doc_, false))) found = found || Same(value, wanted);
      return std::string("<boolean>") + (found ? "true" : "false") + "</boolean>";
    }
    case 24: return GetXmlPath(doc_, "/MachineConfig/DCPlatformLOAValues/");
    default:  // 13, 20, 23: nothing to answer from
      return std::nullopt;
  }
}
