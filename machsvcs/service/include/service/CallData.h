// The call catalogue (Support/CallData.csv): for each device-API call the RPC program, version
// and procedure that serve it and its request and reply type names; and the return catalogue
// (Support/RetData.csv), which is loaded and kept but read by nobody. Machine services and the
// simulated copier read the catalogue with this one loader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/Rpc.h"

// Lines of six comma-terminated fields ending in a line feed; rows in ascending byte order of
// the call name (looked up by binary search).
class CCallCatalogue {
 public:
  // Reads the file. Every problem (the file cannot be read, a line cut short or malformed, a
  // number that is not decimal, a row out of order) is added to problems with its line. False
  // when the file cannot be read or a line ends the load; the rows before it stay.
  bool Load(const std::string& path, std::vector<std::string>* problems);
  bool Parse(std::string_view text, std::vector<std::string>* problems);
  void Clear() { rows_.clear(); }

  const std::vector<devlink::CallRow>& Rows() const { return rows_; }
  bool FindByName(const std::string& name, devlink::CallRow* row) const;
  // The first row in file order with that program and procedure.
  bool FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) const;

  static CCallCatalogue& Process();

 private:
  std::vector<devlink::CallRow> rows_;
};

// A lookup cursor over the process's catalogue.
class CCallData {
 public:
  // Loads <API path>/Support/CallData.csv into the process's catalogue; each problem is logged
  // (type 8). The result is false when the load failed or stopped early.
  static bool LoadCatalogue(const std::string& apiPath);
  static void UnloadCatalogue();

  void SetName(const std::string& name) { row_.name = name; }
  // Both clear the cursor's numbers and type names first.
  bool FindByName();
  bool FindByProgProc(uint32_t program, uint32_t procedure);
  bool IsRequestTypeEmpty() const { return row_.requestType.empty(); }
  bool IsResponseTypeEmpty() const { return row_.responseType.empty(); }
  const devlink::CallRow& Row() const { return row_; }

 private:
  void ClearFound();
  devlink::CallRow row_;
};

// The return catalogue: three numbers and three texts a row, grouped by the first number and,
// within a group, by the second.
class CReturnData {
 public:
  struct Row {
    uint32_t numbers[3] = {0, 0, 0};
    std::string texts[3];
  };
  struct IndexEntry {
    uint32_t first = 0;
    uint32_t second = 0;
    size_t row = 0;  // the first row of the entry
  };
  static bool LoadCatalogue(const std::string& apiPath);
  static void UnloadCatalogue();

  // The same line form, except that a last line without a line feed is read too.
  bool Parse(std::string_view text, std::vector<std::string>* problems);
  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<IndexEntry>& Index() const { return index_; }

  static CReturnData& Process();

 private:
  std::vector<Row> rows_;
  std::vector<IndexEntry> index_;
};

// <folder>/Support/<name>.
std::string SupportFile(const std::string& apiPath, const char* name);
