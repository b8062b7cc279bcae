/*
 * Collects a MachineConfig document as text, saves it to the data folder and derives a trayInfo
 * section from the tray attributes in it. BeginDocument starts the text, AddLine extends it and
 * WriteDocument closes the root and writes the file. CreateXMLTraySection parses that same text,
 * so the root must be closed by then; it puts its section into the text in memory and does not
 * write the file again. The tray number is either read from the document or worked out by
 * TrayIdToTrayNum from the engine type and the tray's position.
 */
#include "service/CfgInfoDoc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/Logger.h"
#include "common/XmlConfig.h"
#include "platform/module_path.h"
#include "platform/xml.h"

namespace {

// An abort of the tray section build: its text is logged and the document stays as it was.
struct BuildAbort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Smallest and largest medium size; -1 stands for a value the document does not give.
struct Range {
  int32_t minFeed = -1, minCross = -1, maxFeed = -1, maxCross = -1;
};

// One tray as gathered from several attribute lists. The strings filled by GetFirstChildMarkup
// hold XML markup, not plain text, and go into the section unescaped.
struct TrayRecord {
  int32_t trayNum = -1, trainPosition = -1, stackPosition = -1, tLocation = -1;
  int32_t feedDirection = -1, crossFeedDirection = -1;
  std::string mediumColor = "Undefined";
  int32_t mediumWeight = -1;
  std::string mediumType = "Undefined", trayAssignment = "Undefined";
  int32_t trayPriority = -1;
  std::string traySelectionType, trayState, trayActiveState;
  Range acceptableRange, currentSizeRange;
  bool trayEmpty = false;
  std::string trayType;
};

// With expected 0 any count but zero will do. A wrong count is logged and answered with an empty
// list, so callers need to test only for length 0.
xml::NodeList GetNodeList(const xml::Document& doc, const std::string& query, size_t expected) {
  xml::NodeList list = doc.selectNodes(query);
  if (list.length() == 0 || (expected > 0 && list.length() != expected)) {
    PostLogMessage(LOG_TYPE_TRACE, "GetNodeList called on ", doc.xml().c_str());
    PostLogMessage(LOG_TYPE_TRACE, "GetNodeList query is ", query.c_str());
    if (list.length() == 0) {
      PostLogMessage(LOG_TYPE_TRACE, "GetNodeList length 0");
    } else {
      PostLogMessage(LOG_TYPE_ERROR, "GetNodeList length mismatch, was " + std::to_string(list.length()) +
                                         ", expecting " + std::to_string(expected));
    }
    return {};
  }
  return list;
}

// A missing node gives -1, which cannot be told from a -1 in the document.
int32_t GetNodeInt(const xml::Node& node, const char* xpath) {
  xml::Node n = node.selectSingleNode(xpath);
  return n ? n.typedIntValue() : -1;
}

// The value is carried by the child element itself, so its markup is kept whole; a node without
// children gives the bare word "unknown".
std::string GetFirstChildMarkup(const xml::Node& node) {
  xml::Node child = node.firstChild();
  return child ? child.xml() : std::string("unknown");
}

// Surrounding white space is ignored and case matters: " 1 " and "true" are true, while "True" and
// an empty node are false.
bool GetNodeBool(const xml::Node& node) {
  std::string t = node.text();
  size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
  t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  return t == "true" || t == "1";
}

void Add(std::string& out, int indent, const std::string& line) {
  out.append(static_cast<size_t>(indent), ' ');
  out += line;
  out += '\n';
}
void AddInt(std::string& out, int indent, const char* name, int32_t value) {
  Add(out, indent, std::string("<") + name + ">" + std::to_string(value) + "</" + name + ">");
}
// The markup is not escaped and gets a line of its own, four spaces further in.
void AddMarkup(std::string& out, int indent, const char* name, const std::string& markup) {
  Add(out, indent, std::string("<") + name + ">");
  Add(out, indent + 4, markup);
  Add(out, indent, std::string("</") + name + ">");
}
void AddSize(std::string& out, int indent, int32_t feed, int32_t cross) {
  AddInt(out, indent, "feedDirection", feed);
  AddInt(out, indent, "crossFeedDirection", cross);
}
void AddRange(std::string& out, int indent, const char* name, const Range& r) {
  Add(out, indent, std::string("<") + name + ">");
  Add(out, indent + 4, "<min>");
  AddSize(out, indent + 8, r.minFeed, r.minCross);
  Add(out, indent + 4, "</min>");
  Add(out, indent + 4, "<max>");
  AddSize(out, indent + 8, r.maxFeed, r.maxCross);
  Add(out, indent + 4, "</max>");
  Add(out, indent, std::string("</") + name + ">");
}

// Returns whole lines, from the indentation of the opening tag to the line feed after the closing
// one; the replacing step in CreateXMLTraySection relies on this. The elements under newReading
// are those whose attributes are read only in that mode.
std::string TrayInfoText(const std::vector<TrayRecord>& trays, bool newReading) {
  std::string out = "            <trayInfo>\n                <numberOfTrays>" + std::to_string(trays.size()) +
                    "</numberOfTrays>\n";
  for (const TrayRecord& t : trays) {
    Add(out, 16, "<value>");
    AddInt(out, 20, "trayNum", t.trayNum);
    Add(out, 20, "<trayId>");
    Add(out, 24, "<mId>");
    AddInt(out, 28, "trainPosition", t.trainPosition);
    AddInt(out, 28, "stackPosition", t.stackPosition);
    Add(out, 24, "</mId>");
    AddInt(out, 24, "tLocation", t.tLocation);
    Add(out, 20, "</trayId>");
    Add(out, 20, "<mediumSize>");
    AddSize(out, 24, t.feedDirection, t.crossFeedDirection);
    Add(out, 20, "</mediumSize>");
    AddMarkup(out, 20, "mediumColor", t.mediumColor);
    AddInt(out, 20, "mediumWeight", t.mediumWeight);
    AddMarkup(out, 20, "mediumType", t.mediumType);
    AddMarkup(out, 20, "trayAssignment", t.trayAssignment);
    AddInt(out, 20, "trayPriority", t.trayPriority);
    if (newReading) {
      AddMarkup(out, 20, "traySelectionType", t.traySelectionType);
      AddMarkup(out, 20, "trayState", t.trayState);
      AddMarkup(out, 20, "trayActiveState", t.trayActiveState);
      Add(out, 20, std::string("<trayEmpty>") + (t.trayEmpty ? "true" : "false") + "</trayEmpty>");
      AddMarkup(out, 20, "trayType", t.trayType);
      AddRange(out, 20, "acceptableRange", t.acceptableRange);
      AddRange(out, 20, "currentSizeRange", t.currentSizeRange);
    }
    Add(out, 16, "</value>");
  }
  out += "            </trayInfo>\n";
  return out;
}

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

}  // namespace

void CCfgInfoDoc::BeginDocument() {
  text_ = "<MachineConfig>\r\n";
  complete_ = false;
}

void CCfgInfoDoc::AddLine(const std::string& text) {
  text_ += '\t';
  text_ += text;
  text_ += "\r\n";
}

bool CCfgInfoDoc::WriteDocument() {
  text_ += "</MachineConfig>\r\n";
  // Set before the file is written, so the document counts as complete even if saving fails. The
  // closing tag is added on each call, so call this once per BeginDocument.
  complete_ = true;
  XmlConfig config;
  std::string folder = config.GetString("PathSettings", "DataDir", win::ModuleDirectory() + "/Data/");
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string path = folder + "MachineConfig.xml";
  // Written beside the target and renamed over it, so that a reader finds the old file or the new
  // one, not half of one. The process id keeps two processes from sharing a temporary file.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
      // Closing flushes the buffer; testing the stream only afterwards also catches a write that
      // fails at that point.
      out.close();
      written = static_cast<bool>(out);
    }
  }
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  // Saved first, because remove can change errno.
  int error = errno;
  std::remove(temporary.c_str());
  PostLogMessage(LOG_TYPE_ERROR, "CCfgInfoDoc::WriteDocument : cannot write " + path + " : " + std::strerror(error));
  return false;
}

bool CCfgInfoDoc::CreateXMLTraySection() {
  try {
    xml::Document doc = xml::Document::Create();
    doc.setProperty("SelectionLanguage", "XPath");
    if (!doc.loadXML(text_)) {
      PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - can't load XML", text_.c_str());
      throw BuildAbort("Failed to loadXML on config info doc");
    }
    PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - ConfigInfoDoc", text_.c_str());
    const std::string base = "//MarkTrayLOAValues/value[attribute=";
    // The tray ids set the number of trays, n. The attribute lists read below must have the same
    // length, since trays are matched across lists by position alone.
    xml::NodeList ids = GetNodeList(doc, base + "110]/MarkTrayUnionUnion/trayId", 0);
    if (ids.length() == 0) throw BuildAbort("Couldn't find tray list");
    const size_t n = ids.length();
    xml::NodeList locations;
    if (newReading_) {
      locations = GetNodeList(doc, base + "'1091']/MarkTrayUnionUnion", 0);
      if (locations.length() == 0) throw BuildAbort("Couldn't find tray number list");
    }
    std::vector<TrayRecord> trays(n);
    // The old mapping holds when the locations run 1, 2, 3 and so on in document order. Locations
    // 1, 2, 3, 4 keep it; 1, 2, 1 end it at the third tray, where 3 was expected. This must be
    // settled before the next loop, because TrayIdToTrayNum reads the member.
    oldTrayMapping_ = true;
    for (size_t i = 0; i < n; ++i) {
      if (GetNodeInt(ids.item(i), "tLocation") != static_cast<int32_t>(i + 1)) {
        oldTrayMapping_ = false;
        break;
      }
    }
    PostLogMessage(LOG_TYPE_TRACE, oldTrayMapping_ ? "Using old tray mapping" : "Using new tray mapping");
    for (size_t i = 0; i < n; ++i) {
      TrayRecord& t = trays[i];
      t.trainPosition = GetNodeInt(ids.item(i), "mId/trainPosition");
      t.stackPosition = GetNodeInt(ids.item(i), "mId/stackPosition");
      t.tLocation = GetNodeInt(ids.item(i), "tLocation");
      // A position that TrayIdToTrayNum does not know gives -1, and the tray stays in the section
      // with that number.
      t.trayNum = newReading_ ? GetNodeInt(locations.item(i), "trayLocation")
                              : TrayIdToTrayNum(t.trainPosition, t.stackPosition, t.tLocation);
    }
    // Each attribute: its element under the union wrapper, one per tray.
    auto each = [&](int attribute, const char* element, const char* abortText, auto read) {
      // Without quotes XPath compares the attribute as a number, with quotes as exact text.
      // Attribute 125 without newReading_ asks for
      // //MarkTrayLOAValues/value[attribute=125]/MarkTrayUnionUnion/mediumSize.
      std::string query = newReading_ ? base + "'" + std::to_string(attribute) + "']/MarkTrayUnionUnion/"
                                      : base + std::to_string(attribute) + "]/MarkTrayUnionUnion/";
      // A list that is empty or not n long ends the whole build, so a value cannot slip to the
      // wrong tray.
      xml::NodeList list = GetNodeList(doc, query + element, n);
      if (list.length() == 0) throw BuildAbort(abortText);
      for (size_t i = 0; i < n; ++i) read(trays[i], list.item(i));
    };
    auto range = [](const xml::Node& node) {
      return Range{GetNodeInt(node, "minSize/feedDirection"), GetNodeInt(node, "minSize/crossFeedDirection"),
                   GetNodeInt(node, "maxSize/feedDirection"), GetNodeInt(node, "maxSize/crossFeedDirection")};
    };
    each(125, "mediumSize", "failed MEDIUMSIZE", [](TrayRecord& t, const xml::Node& node) {
      t.feedDirection = GetNodeInt(node, "feedDirection");
      t.crossFeedDirection = GetNodeInt(node, "crossFeedDirection");
    });
    each(61, "mediumColor", "failed MEDIUMCOLOR", [](TrayRecord& t, const xml::Node& node) { t.mediumColor = GetFirstChildMarkup(node); });
    each(126, "mediumWeight", "failed MEDIUMWEIGHT", [](TrayRecord& t, const xml::Node& node) { t.mediumWeight = node.typedIntValue(); });
    each(63, "mediumType", "failed MEDIUMTYPE", [](TrayRecord& t, const xml::Node& node) { t.mediumType = GetFirstChildMarkup(node); });
    each(119, "trayAssignment", "failed TRAYASSIGNMENT", [](TrayRecord& t, const xml::Node& node) { t.trayAssignment = GetFirstChildMarkup(node); });
    each(102, "trayPriority", "failed TRAYPRIORITY", [](TrayRecord& t, const xml::Node& node) { t.trayPriority = node.typedIntValue(); });
    // These are the attributes that TrayInfoText writes under the same flag; keep the two in step.
    if (newReading_) {
      each(489, "traySelectionType", "failed TRAYSELECTIONTYPE", [](TrayRecord& t, const xml::Node& node) { t.traySelectionType = GetFirstChildMarkup(node); });
      each(121, "trayState", "failed TRAYSTATE", [](TrayRecord& t, const xml::Node& node) { t.trayState = GetFirstChildMarkup(node); });
      each(122, "trayActiveState", "failed TRAYACTIVESTATE", [](TrayRecord& t, const xml::Node& node) { t.trayActiveState = GetFirstChildMarkup(node); });
      each(124, "acceptableRange", "failed ACCEPTABLESIZERANGE", [&](TrayRecord& t, const xml::Node& node) { t.acceptableRange = range(node); });
      each(185, "currentSizeRange", "failed CURRENTSIZERANGE", [&](TrayRecord& t, const xml::Node& node) { t.currentSizeRange = range(node); });
      each(120, "trayEmpty", "failed TRAYEMPTY", [](TrayRecord& t, const xml::Node& node) { t.trayEmpty = GetNodeBool(node); });
      each(288, "trayType", "failed TRAYTYPE", [](TrayRecord& t, const xml::Node& node) { t.trayType = GetFirstChildMarkup(node); });
    }
    const std::string section = TrayInfoText(trays, newReading_);
    PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - trayInfo", section.c_str());
    xml::Document check = xml::Document::Create();
    // The section is parsed on its own first, because it contains pasted markup; one that is not
    // well formed does not reach the document.
    if (!check.loadXML(section)) throw BuildAbort("failed loadXML on the tray XML");
    // In place of an earlier section, else as the root's last child.
    std::string text = text_;
    size_t old = text.find("<trayInfo>");
    if (old != std::string::npos) {
      size_t close = text.find("</trayInfo>", old);
      if (close == std::string::npos) throw BuildAbort("Can't find ReturnValueList node");
      // The cut starts at the beginning of the line, taking the old indentation along, and ends
      // after the line feed. The new section brings both, so repeated calls do not add spaces or
      // blank lines.
      size_t lineStart = text.rfind('\n', old);
      size_t start = lineStart == std::string::npos ? old : lineStart + 1;
      size_t end = close + std::strlen("</trayInfo>");
      if (end < text.size() && text[end] == '\n') ++end;
      PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - replacing section");
      text.replace(start, end - start, section);
    } else {
      // Searched from the end, so the section lands just before the last closing root tag.
      size_t rootEnd = text.rfind("</MachineConfig>");
      if (rootEnd == std::string::npos) throw BuildAbort("Can't find ReturnValueList node");
      PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - appending section");
      text.insert(rootEnd, section);
    }
    text_ = std::move(text);
    PostLogMessage(LOG_TYPE_TRACE, "CCfgInfoDoc::CreateXMLTraySection - final doc", text_.c_str());
    return true;
  } catch (const BuildAbort& e) {
    PostLogMessage(LOG_TYPE_ERROR, "CCfgInfoDoc::CreateXMLTraySection threw exception", e.what());
  } catch (const xml::DomError& e) {
    PostLogMessage(LOG_TYPE_ERROR, "CCfgInfoDoc::CreateXMLTraySection threw exception", e.what());
  }
  return false;
}

// Maps train T, stack S and location L to a tray number by engine type, or gives -1. Only stack 1
// is mapped; another stack gives -1 without a log entry. Engine groups are tested in turn, and
// each one returns for itself.
int32_t CCfgInfoDoc::TrayIdToTrayNum(int32_t T, int32_t S, int32_t L) const {
  if (S != 1) return -1;
  const int32_t e = engineType_;
  const bool second = secondType_ != 0;
  int32_t num = -1;
  // Logs and yields -1, so that a branch can return it directly.
  auto fail = [&] {
    PostLogMessage(LOG_TYPE_ERROR, "Unrecognized IOT module or bad t/s/tl");
    return -1;
  };
  // Tells whether the train was known, and so whether the location or the train is named as wrong.
  // The stack is printed as a fixed 1 because other values have already returned.
  auto invalid = [&](bool knownTrain, bool withType) {
    char text[160];
    if (withType) {
      std::snprintf(text, sizeof text, "Invalid %s in CCfgInfoDoc::TrayIdToTrayNum for IOT %d - %d, %d, %d",
                    knownTrain ? "tLocation" : "train", e, T, 1, L);
    } else {
      std::snprintf(text, sizeof text, "Invalid %s in CCfgInfoDoc::TrayIdToTrayNum - %d, %d, %d",
                    knownTrain ? "tLocation" : "train", T, 1, L);
    }
    PostLogMessage(LOG_TYPE_ERROR, text);
    return -1;
  };
  // With a second type, train 1 holds trays 5 and 6 and train 2 trays 1 to 4: T 1, L 2 gives 6.
  // Without it, train 1 alone holds 1 to 4.
  if (e == 1 || e == 5 || e == 15 || e == 16) {
    if (!second && T == 1 && InRange(L, 1, 4)) num = L;
    else if (second && T == 1 && InRange(L, 1, 2)) num = L + 4;
    else if (second && T == 2 && InRange(L, 1, 4)) num = L;
    return num == -1 ? fail() : num;
  }
  // Train 1 gives 2, 3, 4 and 6 for locations 1 to 4; train 2 gives 1 and 5.
  if (e == 2 || e == 3 || InRange(e, 197, 200) || e == 241 || InRange(e, 273, 275) || e == 277 || e == 282) {
    if (T == 1 && InRange(L, 1, 3)) num = L + 1;
    else if (T == 1 && L == 4) num = 6;
    else if (T == 2 && L == 1) num = 1;
    else if (T == 2 && L == 2) num = 5;
    return num == -1 ? fail() : num;
  }
  // Differs from the group above in tray 4, which is location 3 of train 2 here; location 3 of
  // train 1 is not accepted.
  if (e == 11 || e == 12) {
    if (T == 1 && InRange(L, 1, 2)) num = L + 1;
    else if (T == 1 && L == 4) num = 6;
    else if (T == 2 && L == 1) num = 1;
    else if (T == 2 && L == 2) num = 5;
    else if (T == 2 && L == 3) num = 4;
    return num == -1 ? fail() : num;
  }
  // As for engines 2 and 3, but without tray 6.
  if (e == 17 || e == 18 || InRange(e, 201, 203)) {
    if (T == 1 && InRange(L, 1, 3)) num = L + 1;
    else if (T == 2 && L == 1) num = 1;
    else if (T == 2 && L == 2) num = 5;
    return num == -1 ? fail() : num;
  }
  // Location 0 is valid here and means tray 5. A train other than 1 gives -1 without a log entry.
  if (e == 67 || e == 68) {
    if (T != 1) return -1;
    if (L == 0) return 5;
    return InRange(L, 1, 4) ? L : fail();
  }
  if (e == 69 || InRange(e, 278, 281) || e == 283) {
    if (T == 1 && L == 1) num = 1;
    else if (T == 2 && InRange(L, 1, 4)) num = L;
    return num == -1 ? fail() : num;
  }
  // As for engines 67 and 68, with location 5 added as tray 6.
  if (InRange(e, 177, 182)) {
    if (T != 1) return -1;
    if (L == 0) return 5;
    if (InRange(L, 1, 4)) return L;
    return L == 5 ? 6 : fail();
  }
  if (InRange(e, 210, 212) || e == 229) {
    // Under the old mapping the location is the tray number already, whatever the train, so the
    // tables below are passed over.
    if (oldTrayMapping_) return L;
    // With a second type, train 1 gives 5 to 7, train 2 gives 1 to 4 and train 3 gives 8. Without
    // it the trains move down by one: train 1 gives 1 to 4 and train 2 gives 8.
    if (second) {
      if (T == 1) return InRange(L, 1, 3) ? L + 4 : invalid(true, false);
      if (T == 2) return InRange(L, 1, 4) ? L : invalid(true, false);
      if (T == 3) return L == 1 ? 8 : invalid(true, false);
      return invalid(false, false);
    }
    if (T == 1) return InRange(L, 1, 4) ? L : invalid(true, false);
    if (T == 2) return L == 1 ? 8 : invalid(true, false);
    return invalid(false, false);
  }
  // Train 1 gives 4 and 5, train 2 gives 1 to 3 and train 3 gives 6; the log text for this group
  // also names the engine.
  if (InRange(e, 215, 217)) {
    if (T == 1) return InRange(L, 1, 2) ? L + 3 : invalid(true, true);
    if (T == 2) return InRange(L, 1, 3) ? L : invalid(true, true);
    if (T == 3) return L == 1 ? 6 : invalid(true, true);
    return invalid(false, true);
  }
  if (e == 218) {
    // Locations of train 2 count backwards: location 2 is tray 1 and location 1 is tray 2, while
    // train 1 gives 3 and 4 in order. Without a third type the train is not looked at and the
    // backward order applies.
    if (thirdType_ != 0) {
      if (T == 1 && L == 1) num = 3;
      else if (T == 1 && L == 2) num = 4;
      else if (T == 2 && L == 2) num = 1;
      else if (T == 2 && L == 1) num = 2;
    } else if (L == 2) {
      num = 1;
    } else if (L == 1) {
      num = 2;
    }
    return num == -1 ? fail() : num;
  }
  // Engine types outside the groups above are logged and give -1.
  return fail();
}
