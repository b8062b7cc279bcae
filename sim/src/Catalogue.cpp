#include "sim/Catalogue.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {
constexpr size_t kLineRead = 255;  // a line must end within this many bytes
}

bool Catalogue::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "Unable to open call data file.";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str(), error);
}

bool Catalogue::Parse(const std::string& text, std::string* error) {
  rows_.clear();
  size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    ++lineNumber;
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos || lf - pos >= kLineRead) {
      *error = "line " + std::to_string(lineNumber) + ": no line feed within " + std::to_string(kLineRead) + " bytes";
      return false;
    }
    std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    std::vector<std::string> fields;
    size_t start = 0, comma;
    while (fields.size() < 6 && (comma = line.find(',', start)) != std::string::npos) {
      fields.push_back(line.substr(start, comma - start));
      start = comma + 1;
    }
    if (fields.size() < 6) {
      *error = "line " + std::to_string(lineNumber) + ": fewer than six comma-terminated fields";
      return false;
    }
    auto number = [](const std::string& f) { return static_cast<uint32_t>(std::strtoul(f.c_str(), nullptr, 10)); };
    devlink::CallRow row{fields[0], number(fields[1]), number(fields[2]), number(fields[3]), fields[4], fields[5]};
    if (row.name.empty() || row.program == 0) {
      *error = "line " + std::to_string(lineNumber) + ": no call name or program";
      return false;
    }
    rows_.push_back(row);
  }
  return true;
}

std::vector<uint32_t> Catalogue::DevicePrograms() const {
  std::vector<uint32_t> programs;
  for (const devlink::CallRow& r : rows_) {
    if (r.program == kPcProgram || r.program == kPcRemoteProgram) continue;
    bool seen = false;
    for (uint32_t p : programs) seen = seen || p == r.program;
    if (!seen) programs.push_back(r.program);
  }
  return programs;
}

bool Catalogue::FindByName(const std::string& name, devlink::CallRow* row) {
  for (const devlink::CallRow& r : rows_) {
    if (r.name == name) {
      *row = r;
      return true;
    }
  }
  return false;
}

bool Catalogue::FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) {
  for (const devlink::CallRow& r : rows_) {
    if (r.program == program && r.procedure == procedure) {
      *row = r;
      return true;
    }
  }
  return false;
}

}  // namespace sim
