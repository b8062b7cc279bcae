/*
 * Loads a call table from a file or from text, and answers lookups from it. Load and Parse both
 * fill table_ and then let Check decide: success needs a load without a reported problem and at
 * least one row. The lookups pass straight to the table, and DevicePrograms gathers the program
 * numbers in its rows that are not the PC's two.
 */
#include "sim/Catalogue.h"


namespace sim {

namespace {
// The simulator takes a catalogue only when it loads whole and clean: any problem is its error.
bool Check(bool loaded, const std::vector<std::string>& problems, const CCallCatalogue& table, std::string* error) {
  if (!problems.empty()) {
    *error = problems.front();
    return false;
  }
  // The table failed without naming a problem, so error keeps what the caller had in it.
  if (!loaded) return false;
  if (table.Rows().empty()) {
    *error = "no calls in the catalogue";
    return false;
  }
  return true;
}
}  // namespace

bool Catalogue::Load(const std::string& path, std::string* error) {
  std::vector<std::string> problems;
  bool loaded = table_.Load(path, &problems);
  return Check(loaded, problems, table_, error);
}

bool Catalogue::Parse(const std::string& text, std::string* error) {
  std::vector<std::string> problems;
  bool loaded = table_.Parse(text, &problems);
  return Check(loaded, problems, table_, error);
}

std::vector<uint32_t> Catalogue::DevicePrograms() const {
  std::vector<uint32_t> programs;
  for (const devlink::CallRow& r : table_.Rows()) {
    if (r.program == kPcProgram || r.program == kPcRemoteProgram) continue;
    // Rows repeat their program once per call: 7, 7, 5 gives 7, 5, in order of first appearance.
    bool seen = false;
    for (uint32_t p : programs) seen = seen || p == r.program;
    if (!seen) programs.push_back(r.program);
  }
  return programs;
}

bool Catalogue::FindByName(const std::string& name, devlink::CallRow* row) { return table_.FindByName(name, row); }

bool Catalogue::FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) {
  return table_.FindByProgProc(program, procedure, row);
}

}  // namespace sim
