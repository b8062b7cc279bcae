/*
 * Loads the UI's connection and brand settings from an XML file, and loads and saves its on/off
 * options in a profile file. The two classes share no state. In both, a value missing from the
 * file leaves the member as it was, so the members must hold their defaults before Load is called.
 */
#include "ui/Settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/Logger.h"
#include "platform/profile.h"
#include "platform/read_file.h"
#include "platform/xml.h"

namespace ui {

// False means the file could not be read or parsed, with no member changed. A bad port alone still
// returns true, with the default port set.
bool CConfig::Load() {
  std::string whole, problem;
  if (!win::ReadRegularFile(path_, win::kSettingsFileLimit, whole, &problem)) {
    PostLogMessage(LOG_TYPE_ERROR, "UI settings: cannot read " + path_ + " (" + problem + "); defaults used");
    return false;
  }
  std::istringstream in(whole);
  std::string text, line;
  bool first = true;
  while (std::getline(in, line)) {
    // Newlines go between lines only, so a final one is dropped: "a\nb\n" becomes "a\nb".
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  xml::Document doc = xml::Document::Create();
  doc.setProperty("SelectionLanguage", "XPath");
  if (!doc.loadXML(text)) {
    PostLogMessage(LOG_TYPE_ERROR, "UI settings: " + path_ + " does not parse (" +
                                       doc.parseError().reason + "); defaults used");
    return false;
  }
  xml::Node root = doc.documentElement();
  if (auto v = root.getAttribute("Brand")) m_strBrand = *v;
  if (auto v = root.getAttribute("Phone")) m_strPhone = *v;
  if (auto v = root.getAttribute("MachinePort")) m_strMachinePort = *v;
  if (auto v = root.getAttribute("TCPIP")) {
    const char* p = v->c_str();
    char* end = nullptr;
    long port = std::strtol(p, &end, 10);
    // end == p means no number was found. "0" and "70000" convert but fail the range check.
    if (end == p || port < 1 || port > 65535) {
      PostLogMessage(LOG_TYPE_ERROR, "UI settings: TCPIP \"" + *v + "\" is not a port 1-65535; " +
                                         std::to_string(kDefaultBridgePort) + " used");
      m_nTCPIP = kDefaultBridgePort;
    } else {
      m_nTCPIP = static_cast<int>(port);
    }
  }
  return true;
}

namespace {
struct OptionKey {
  const char* key;
  bool COptions::*member;
};
// Load order: Speech first (it sets the volume), then as listed.
constexpr OptionKey kOptionKeys[] = {
    {"Speech", &COptions::m_bSpeech},           {"WarningTone", &COptions::m_bWarningTone},
    {"VerboseHelp", &COptions::m_bVerboseHelp}, {"VerboseJobStatus", &COptions::m_bVerboseJobStatus},
    {"ControlType", &COptions::m_bControlType}, {"ValueInfo", &COptions::m_bValueInfo},
};
}  // namespace

void COptions::Load(const std::function<void(int)>& setVolume) {
  for (const auto& k : kOptionKeys) {
    // The member's current value is the default for a missing key; a nonzero number reads as on.
    this->*k.member =
        win::GetPrivateProfileInt("Options", k.key, this->*k.member ? 1 : 0, path_.c_str()) != 0;
    // The volume is set as soon as Speech is read, to 100 or 0, before the other options load. An
    // empty setVolume is skipped.
    if (k.member == &COptions::m_bSpeech && setVolume) setVolume(m_bSpeech ? 100 : 0);
  }
}

bool COptions::Save() const {
  bool ok = true;
  // The write stands left of && so that one failed key does not stop the later ones from being
  // written; a single failure still makes the result false.
  for (const auto& k : kOptionKeys)
    ok = win::WritePrivateProfileString("Options", k.key, this->*k.member ? "1" : "0",
                                        path_.c_str()) && ok;
  if (!ok) PostLogMessage(LOG_TYPE_ERROR, "UI options not saved to " + path_);
  return ok;
}

}  // namespace ui
