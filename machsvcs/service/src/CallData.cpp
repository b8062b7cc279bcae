/*
 * Loads two comma-separated catalogues from the Support folder into process-wide tables and looks
 * calls up in the first by name or by program and procedure number. Both loads read the whole file
 * and walk it with LineReader, Fields and Decimal; they collect problems as text and log them once
 * parsing is over. A malformed line ends the load with false, but the rows before it stay in use.
 * CCallData keeps one found row and fills it from the shared catalogue, so loading must come
 * before lookups.
 */
#include "service/CallData.h"
#include "service/ConnectionInfo.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/Logger.h"

namespace {

constexpr size_t kLineRead = 255;  // a line must end within this many bytes
constexpr size_t kFields = 6;

// Reads a whole regular file; false with the reason otherwise.
bool ReadWhole(const std::string& path, std::string* text, std::string* reason) {
  // The error code overload does not throw: a path that cannot be examined counts as no folder
  // here and is then reported by the failed open.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *reason = "is a folder";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = "cannot be opened";
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    *reason = "cannot be read";
    return false;
  }
  *text = s.str();
  // An empty file is a success with empty text; the callers decide whether that deserves a note.
  return true;
}

// Steps through the lines of a catalogue text. A line that is cut short ends the walk; with
// lastLineWithoutFeed a final line without a line feed is still taken.
class LineReader {
 public:
  LineReader(std::string_view text, bool lastLineWithoutFeed) : text_(text), lastLine_(lastLineWithoutFeed) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  int Number() const { return number_; }
  // False when the line has no line feed within the read size.
  bool Next(std::string_view* line) {
    ++number_;
    size_t lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos && lastLine_ && text_.size() - pos_ < kLineRead) lf = text_.size();
    // The line feed counts towards the read size, so 254 characters and a feed pass while 255 and
    // a feed do not. The number has already gone up, so a message names the line that failed,
    // counted from 1.
    if (lf == std::string_view::npos || lf - pos_ >= kLineRead) return false;
    *line = text_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    return true;
  }

 private:
  std::string_view text_;
  bool lastLine_;
  size_t pos_ = 0;
  int number_ = 0;
};

// The comma-terminated fields of a line (more than six are ignored).
std::vector<std::string_view> Fields(std::string_view line) {
  // A field exists only if a comma follows it: "a,b,c,d,e,f" gives five fields and is refused,
  // "a,b,c,d,e,f," gives six. Empty fields count, and whatever follows the sixth comma, such as a
  // carriage return, is left out.
  std::vector<std::string_view> fields;
  size_t start = 0, comma;
  while (fields.size() < kFields && (comma = line.find(',', start)) != std::string_view::npos) {
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

// strtoul base 10, as the file is read; *decimal tells whether the whole field was a number.
uint32_t Decimal(std::string_view field, bool* decimal) {
  std::string s(field);
  char* end = nullptr;
  // The value is returned even when the field is not a proper number: "12x" gives 12 and an empty
  // field 0, both with *decimal false. The callers note the problem and keep the row.
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  *decimal = !s.empty() && *end == '\0' && s[0] != '-' && v <= 0xFFFFFFFFul;
  return static_cast<uint32_t>(v);
}

std::string At(int line) { return "line " + std::to_string(line) + ": "; }

void Note(std::vector<std::string>* problems, std::string text) {
  if (problems != nullptr) problems->push_back(std::move(text));
}

std::mutex g_catalogueLock;  // load and unload against each other

}  // namespace

// An empty apiPath gives a path relative to the current folder, "Support/CallData.csv" for
// example.
std::string SupportFile(const std::string& apiPath, const char* name) {
  std::string folder = apiPath;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "Support/" + name;
}

bool CCallCatalogue::Load(const std::string& path, std::vector<std::string>* problems) {
  std::string text, reason;
  if (!ReadWhole(path, &text, &reason)) {
    Note(problems, "Unable to open call data file. " + path + " " + reason);
    // An unreadable file empties the table, so rows of an earlier load do not linger.
    rows_.clear();
    return false;
  }
  if (text.empty()) Note(problems, path + " is empty: no calls");
  return Parse(text, problems);
}

bool CCallCatalogue::Parse(std::string_view text, std::vector<std::string>* problems) {
  rows_.clear();
  LineReader reader(text, false);
  while (!reader.AtEnd()) {
    std::string_view line;
    if (!reader.Next(&line)) {
      Note(problems, At(reader.Number()) + "no line feed within " + std::to_string(kLineRead) +
                         " bytes; the load stops here");
      return false;
    }
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < kFields) {
      Note(problems, At(reader.Number()) + "fewer than six comma-terminated fields; the load stops here");
      return false;
    }
    bool d1, d2, d3;
    devlink::CallRow row{std::string(f[0]), Decimal(f[1], &d1), Decimal(f[2], &d2), Decimal(f[3], &d3),
                         std::string(f[4]), std::string(f[5])};
    if (!d1 || !d2 || !d3) Note(problems, At(reader.Number()) + "a number is not decimal");
    // The search by name halves the table and so depends on strictly ascending names. A duplicate
    // is noted too, since it is not less than its predecessor; the row is kept either way.
    if (!rows_.empty() && !(rows_.back().name < row.name))
      Note(problems, At(reader.Number()) + row.name + " is not in ascending order: lookups may miss it");
    rows_.push_back(std::move(row));
  }
  return true;
}

// Binary search over the range low to high, both included. With five rows the middle is 2; a
// smaller name leaves 0 to 1 with middle 0, and if that row does not match, row 1 is the last
// candidate. A range of three or more has its middle above low, so middle - 1 cannot wrap below
// zero.
bool CCallCatalogue::FindByName(const std::string& name, devlink::CallRow* row) const {
  if (rows_.empty()) return false;
  size_t low = 0, high = rows_.size() - 1, middle = high / 2;
  for (;;) {
    int c = name.compare(rows_[middle].name);
    if (c == 0) break;
    if (low == high) return false;
    if (high - low == 1) {  // the lower one was the middle
      if (name != rows_[high].name) return false;
      middle = high;
      break;
    }
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
    middle = low + (high - low) / 2;
  }
  *row = rows_[middle];
  return true;
}

// Scans in file order, so the first row with the pair wins. The row is written only on success.
bool CCallCatalogue::FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) const {
  for (const devlink::CallRow& r : rows_) {
    if (r.program == program && r.procedure == procedure) {
      *row = r;
      return true;
    }
  }
  // On a remote connection the PC's own server has another number: the same calls.
  const uint32_t local = machsvcs::OwnProgram(machsvcs::kConnSerial);
  // The remote program number is looked up again under the serial one, and the row found is given
  // the number that was asked for, so the caller sees its own program in the answer.
  if (program != machsvcs::OwnProgram(machsvcs::kConnRemote) || !FindByProgProc(local, procedure, row)) return false;
  row->program = program;
  return true;
}

CCallCatalogue& CCallCatalogue::Process() {
  static CCallCatalogue catalogue;
  return catalogue;
}

bool CCallData::LoadCatalogue(const std::string& apiPath) {
  // The one lock serves both catalogues. The lookups do not take it, so load and unload belong
  // outside the time in which calls are looked up; main loads before it makes the apartment and
  // unloads after that is gone.
  std::lock_guard<std::mutex> lock(g_catalogueLock);
  std::vector<std::string> problems;
  std::string path = SupportFile(apiPath, "CallData.csv");
  bool ok = CCallCatalogue::Process().Load(path, &problems);
  for (const std::string& p : problems) PostLogMessage(LOG_TYPE_ERROR, "CCallData : LoadCatalogue : " + p, path);
  return ok;
}

void CCallData::UnloadCatalogue() {
  std::lock_guard<std::mutex> lock(g_catalogueLock);
  CCallCatalogue::Process().Clear();
}

// Resets the numbers and texts of an earlier find but keeps the name, which is the key for
// FindByName.
void CCallData::ClearFound() {
  std::string name = std::move(row_.name);
  row_ = devlink::CallRow{};
  row_.name = std::move(name);
}

bool CCallData::FindByName() {
  ClearFound();
  // The search gets a copy of the name because row_, where the name lives, is also where the
  // result is written.
  std::string name = row_.name;
  return CCallCatalogue::Process().FindByName(name, &row_);
}

bool CCallData::FindByProgProc(uint32_t program, uint32_t procedure) {
  ClearFound();
  std::string name = row_.name;
  bool found = CCallCatalogue::Process().FindByProgProc(program, procedure, &row_);
  if (!found) row_.name = name;
  return found;
}

bool CReturnData::Parse(std::string_view text, std::vector<std::string>* problems) {
  rows_.clear();
  index_.clear();
  // Unlike the call catalogue, this one accepts a last line without a line feed.
  LineReader reader(text, true);
  while (!reader.AtEnd()) {
    std::string_view line;
    std::vector<std::string_view> f;
    if (!reader.Next(&line) || (f = Fields(line)).size() < kFields) {
      Note(problems, At(reader.Number()) + "not six comma-terminated fields within " + std::to_string(kLineRead) +
                         " bytes; the load stops here");
      return false;
    }
    Row row;
    bool decimal = true;
    for (int i = 0; i < 3; ++i) {
      bool d;
      row.numbers[i] = Decimal(f[i], &d);
      decimal = decimal && d;
      row.texts[i] = std::string(f[3 + i]);
    }
    if (!decimal) Note(problems, At(reader.Number()) + "a number is not decimal");
    // The index has one entry for each run of rows with the same first two numbers, holding the
    // position of the run's first row. Rows (5,1), (5,1), (5,2) give entries (5,1) at 0 and (5,2)
    // at 2. The entry goes in before the row, while rows_.size() is still that row's position. A
    // pair that comes back after another one starts a new entry.
    if (index_.empty() || index_.back().first != row.numbers[0] || index_.back().second != row.numbers[1])
      index_.push_back({row.numbers[0], row.numbers[1], rows_.size()});
    rows_.push_back(std::move(row));
  }
  return true;
}

CReturnData& CReturnData::Process() {
  static CReturnData data;
  return data;
}

bool CReturnData::LoadCatalogue(const std::string& apiPath) {
  std::lock_guard<std::mutex> lock(g_catalogueLock);
  std::string path = SupportFile(apiPath, "RetData.csv"), text, reason;
  std::vector<std::string> problems;
  bool ok = ReadWhole(path, &text, &reason);
  if (!ok) {
    problems.push_back("Unable to open return data file. " + path + " " + reason);
    // Rows and index are cleared together, because the index holds positions in the rows.
    Process().rows_.clear();
    Process().index_.clear();
  } else {
    ok = Process().Parse(text, &problems);
  }
  for (const std::string& p : problems) PostLogMessage(LOG_TYPE_ERROR, "CReturnData : LoadCatalogue : " + p, path);
  return ok;
}

void CReturnData::UnloadCatalogue() {
  std::lock_guard<std::mutex> lock(g_catalogueLock);
  Process().rows_.clear();
  Process().index_.clear();
}
