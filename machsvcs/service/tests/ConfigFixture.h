// Small machine configuration documents in the codecs' layout, for the document and query tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace fixture {

// The first three members have no default, so give them in braces: Tray{1, 0, 2} sets the position
// and keeps the default medium. color and type are used as element names, not as text, so they
// must be valid XML names.
struct Tray {
  int train, stack, location;
  int feed = 210, cross = 297;
  const char* color = "MCWhite";
  int weight = 80;
  const char* type = "MTStandard";
};

// Wraps one attribute number and its union arm. The arm is inserted as it stands, without
// escaping, so it must already be well-formed XML: Value(102, "<trayPriority>3</trayPriority>")
// puts that element inside MarkTrayUnionUnion.
inline std::string Value(int attribute, const std::string& arm) {
  return "<value><attribute>" + std::to_string(attribute) + "</attribute><MarkTrayUnionUnion>" + arm +
         "</MarkTrayUnionUnion></value>";
}

// The module position is nested in mId, while the tray's place within the module stands beside it
// in tLocation.
inline std::string TrayIdXml(int train, int stack, int location) {
  return "<trayId><mId><trainPosition>" + std::to_string(train) + "</trainPosition><stackPosition>" +
         std::to_string(stack) + "</stackPosition></mId><tLocation>" + std::to_string(location) + "</tLocation></trayId>";
}

// The seven values of a tray as the module-count reading asks them.
inline std::string TrayValues(const Tray& t, bool withColor = true) {
  std::string v = Value(110, TrayIdXml(t.train, t.stack, t.location));
  v += Value(125, "<mediumSize><feedDirection>" + std::to_string(t.feed) + "</feedDirection><crossFeedDirection>" +
                      std::to_string(t.cross) + "</crossFeedDirection></mediumSize>");
  // An enumeration value is written as an element named after it: MCWhite gives
  // <MCWhite>0</MCWhite> inside mediumColor. The 0 is the same for every color, so a reader can
  // tell colors apart only by the element name. Without this value the tray has six values instead
  // of seven.
  if (withColor) v += Value(61, std::string("<mediumColor><") + t.color + ">0</" + t.color + "></mediumColor>");
  v += Value(126, "<mediumWeight>" + std::to_string(t.weight) + "</mediumWeight>");
  v += Value(63, std::string("<mediumType><") + t.type + ">0</" + t.type + "></mediumType>");
  v += Value(119, "<trayAssignment><TAFixed>0</TAFixed></trayAssignment>");
  // The priority repeats the location, so trays at different locations also differ in priority.
  v += Value(102, "<trayPriority>" + std::to_string(t.location) + "</trayPriority>");
  return v;
}

// The sections a full read writes, MarkTrayLOAValues holding the given tray values.
inline std::string Sections(const std::string& trayValues) {
  // The sections are siblings without an enclosing element, so a caller that needs a whole
  // document must add the root. The contents are fixed: two modules in the module sequence, and a
  // numberOfTrays of 2 whatever trayValues holds. A test that passes another number of trays must
  // allow for that.
  std::string s =
      "\t<SoftwareVersion>\r\n<value><aa>1</aa><bb>2</bb><xx>40</xx><yy>32</yy><zzz>7</zzz></value>\r\n\t</SoftwareVersion>\r\n"
      "\t<SMServiceLOAValues>\r\n<value><id>136</id><value><attribute>136</attribute><SMServiceUnionUnion>"
      "<systemSerialNumber><serialNumber>SN-42</serialNumber><serialNumberHasBeenSet>true</serialNumberHasBeenSet>"
      "</systemSerialNumber></SMServiceUnionUnion></value></value>\r\n\t</SMServiceLOAValues>\r\n"
      "\t<Platforms>\r\n<value><digitalCopier>0</digitalCopier></value><value><ess>10</ess></value>\r\n\t</Platforms>\r\n"
      "\t<DCPlatformLOAValues>\r\n<torvinType><ATtorvinGold>1</ATtorvinGold></torvinType>\t</DCPlatformLOAValues>\r\n"
      "\t<Services>\r\n<value>4</value><value>41</value><value>8</value>\r\n\t</Services>\r\n"
      "\t<MarkServiceLOAValues>\r\n<value><attribute>97</attribute><MarkServiceUnionUnion><moduleSeq>"
      "<value><moduleType><Error_in_Function>1</Error_in_Function></moduleType><moduleId><trainPosition>1</trainPosition>"
      "<stackPosition>1</stackPosition></moduleId></value>"
      "<value><moduleType><OCT>65</OCT></moduleType><moduleId><trainPosition>2</trainPosition>"
      "<stackPosition>0</stackPosition></moduleId></value>"
      "</moduleSeq></MarkServiceUnionUnion></value>\r\n\t</MarkServiceLOAValues>\r\n"
      "\t<MarkModuleLOAValues>\r\n"
      "<value><attribute>138</attribute><MarkModuleUnionUnion><moduleId><trainPosition>1</trainPosition>"
      "<stackPosition>1</stackPosition></moduleId></MarkModuleUnionUnion></value>"
      "<value><attribute>136</attribute><MarkModuleUnionUnion><serialNumber><serialNumber>ENG0001</serialNumber>"
      "</serialNumber></MarkModuleUnionUnion></value>"
      "<value><attribute>139</attribute><MarkModuleUnionUnion><numberOfTrays>2</numberOfTrays></MarkModuleUnionUnion></value>"
      "<value><attribute>158</attribute><MarkModuleUnionUnion><numberOfCRUs>3</numberOfCRUs></MarkModuleUnionUnion></value>"
      "<value><attribute>159</attribute><MarkModuleUnionUnion><numberOfOutputBins>1</numberOfOutputBins></MarkModuleUnionUnion></value>"
      "\r\n\t</MarkModuleLOAValues>\r\n";
  // Empty tray values leave the section out altogether instead of writing an empty one. For
  // several trays, join the results of TrayValues into one string.
  if (!trayValues.empty()) s += "\t<MarkTrayLOAValues>\r\n" + trayValues + "\t</MarkTrayLOAValues>\r\n";
  return s;
}

// A private settings folder whose config.xml names a data folder inside it.
struct SettingsFolder {
  std::string dir;
  // Builds the folder from the inside out: the data folder, then config.xml naming it, then
  // registry.ini naming config.xml. The registry is pointed at the result last, when both files
  // are complete.
  SettingsFolder() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/cfgdocXXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/Data");
    // The stream is a temporary that closes at the end of the statement, so the file is fully
    // written before the next step.
    std::ofstream(dir + "/config.xml") << "<config><PathSettings><DataDir>" << dir << "/Data</DataDir></PathSettings></config>";
    std::ofstream(dir + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << dir << "/config.xml\n";
    win::SetRegistryFile(dir + "/registry.ini");
  }
  ~SettingsFolder() {
    // The registry setting is changed before the folder goes, so it does not name a deleted file.
    // A copy of this struct would share dir and remove the folder early, so pass it by reference.
    win::SetRegistryFile("");
    std::filesystem::remove_all(dir);
  }
};

}  // namespace fixture
