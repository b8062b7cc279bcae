#include "platform/registry.h"

#include <mutex>

#include "platform/module_path.h"
#include "platform/profile.h"

namespace win {
namespace {
std::mutex g_lock;
std::string g_file;
}  // namespace

void SetRegistryFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_file = path;
}

std::string RegistryFile() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_file.empty() ? ModuleDirectory() + "/registry.ini" : g_file;
}

std::optional<std::string> RegQueryLocalMachineString(const std::string& key,
                                                      const std::string& value) {
  // Key paths are written without a trailing backslash in the file.
  std::string section = key;
  while (!section.empty() && section.back() == '\\') section.pop_back();
  // A sentinel that no real value holds tells "absent" apart from an empty value.
  static const std::string kAbsent("\x01" "absent" "\x01");
  std::string v = GetProfileValue(section, value, kAbsent, RegistryFile());
  if (v == kAbsent) return std::nullopt;
  return v;
}

}  // namespace win
