// The names a binary exports (its dynamic symbol table's defined symbols), read with nm.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>

// Empty when nm cannot read the file.
inline std::optional<std::set<std::string>> DynamicExports(const std::string& path) {
  FILE* p = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream ls(line);
    std::string address, kind, name;
    if (ls >> address >> kind >> name) exported.insert(name);
  }
  if (pclose(p) != 0) return std::nullopt;
  return exported;
}
