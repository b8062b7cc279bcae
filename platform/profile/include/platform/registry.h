// The registry values the programs read, kept in a small settings file.
// The file is INI-formatted: the section is the key path under HKEY_LOCAL_MACHINE, the entries
// are its values. It is "registry.ini" beside the executable unless SetRegistryFile names another.
// An absent file, key or value reads as nothing.
#pragma once

#include <optional>
#include <string>

namespace win {

std::optional<std::string> RegQueryLocalMachineString(const std::string& key,
                                                      const std::string& value);

// Points the stand-in at another settings file; an empty path restores the default.
void SetRegistryFile(const std::string& path);
std::string RegistryFile();

}  // namespace win
