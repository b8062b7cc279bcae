/*
 * Looks settings up by searching the file's text for tags, without parsing it as XML. The
 * constructor settles the path, from the registry or else beside the module, and loads the text.
 * Each lookup first compares the file's modification time with the loaded one and reloads when
 * they differ. A mutex guards path, text and time.
 */
#include "common/XmlConfig.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <iterator>

#include "platform/module_path.h"
#include "platform/read_file.h"
#include "platform/registry.h"

namespace {

const char kRegistryKey[] = "Software\\BREVANT TOLVI Applications\\TOLVI\\";
const char kRegistryValue[] = "Path";
constexpr std::size_t kPathBufferSize = 150;  // bytes, with the terminating NUL

bool FileTime(const std::string& path, int64_t& time) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// Leading blanks and one sign are accepted and the first non-digit ends the number: " -12ab" gives
// -12, "ab" gives 0.
int Atoi(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) break;  // saturate instead of overflowing
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

XmlConfig::XmlConfig() {
  ReadConfigPath();
  Load();
}

XmlConfig::~XmlConfig() = default;

bool XmlConfig::ReadConfigPath() {
  auto value = win::RegQueryLocalMachineString(kRegistryKey, kRegistryValue);
  std::lock_guard<std::mutex> g(lock_);
  if (value && value->size() < kPathBufferSize) {
    path_ = *value;
    return true;
  }
  path_ = win::ModuleDirectory() + "/config.xml";
  return false;
}

std::string XmlConfig::Path() const {
  std::lock_guard<std::mutex> g(lock_);
  return path_;
}

// A failed read leaves the earlier text and time in place, so lookups go on with the old settings.
bool XmlConfig::Load() {
  std::string path = Path();
  std::string text;
  if (!win::ReadWholeFile(path, text)) return false;  // a folder in its place too
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  int64_t time = 0;
  bool haveTime = FileTime(path, time);
  std::lock_guard<std::mutex> g(lock_);
  text_ = std::move(text);
  if (haveTime) loadedTime_ = time;
  return haveTime;
}

bool XmlConfig::IsFileChanged() {
  int64_t time = 0;
  // A file that cannot be examined counts as unchanged.
  if (!FileTime(Path(), time)) return false;
  std::lock_guard<std::mutex> g(lock_);
  return time != loadedTime_;
}

bool XmlConfig::Lookup(const std::string& section, const std::string& key, std::string& value) {
  // Done before taking lock_, since both calls lock it themselves and std::mutex is not recursive.
  if (IsFileChanged()) Load();
  if (section.empty() || key.empty()) return false;
  const std::string s = "<" + section + ">";
  const std::string e = "</" + section + ">";
  const std::string k = "<" + key + ">";
  std::lock_guard<std::mutex> g(lock_);
  std::size_t sp = text_.find(s);
  if (sp == std::string::npos) return false;
  std::size_t ep = text_.find(e, sp);
  if (ep == std::string::npos) return false;
  std::size_t kp = text_.find(k, sp + 2);
  // A key found beyond the closing tag belongs to a later section.
  if (kp == std::string::npos || kp > ep) return false;
  std::size_t vb = kp + k.size();
  // The value runs to the next '<': in "<A><B>5</B></A>", vb is 6 and ve is 7, giving "5".
  std::size_t ve = text_.find('<', vb);
  value = text_.substr(vb, ve == std::string::npos ? std::string::npos : ve - vb);
  return true;
}

std::string XmlConfig::GetString(std::string section, std::string key, std::string defaultValue) {
  std::string value;
  return Lookup(section, key, value) ? value : defaultValue;
}

int XmlConfig::GetInt(std::string section, std::string key, int defaultValue) {
  std::string value;
  // The default covers only a failed lookup; a value without digits gives 0.
  return Lookup(section, key, value) ? Atoi(value) : defaultValue;
}
