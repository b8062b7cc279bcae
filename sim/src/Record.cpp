/*
 * Keeps the entries passed to Add in memory and, once a path is set, mirrors them as one XML
 * document that is rewritten in full at each addition. Independently, Sent appends timestamped,
 * tab-separated lines to a second log that SetSentFile opens. One mutex guards the entries, the
 * path and the log handle.
 */
#include "sim/Record.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"

namespace sim {

// Writes nothing itself: the next Add writes the file, with the entries gathered before the path
// was set as well.
void Record::SetFile(const std::string& path) {
  std::lock_guard<std::mutex> l(lock_);
  file_ = path;
}

Record::~Record() {
  if (sent_) std::fclose(sent_);
}

// Append mode keeps the lines already in the file. After a failed open sent_ is null, and Sent
// then does nothing.
bool Record::SetSentFile(const std::string& path) {
  std::lock_guard<std::mutex> l(lock_);
  if (sent_) std::fclose(sent_);
  sent_ = std::fopen(path.c_str(), "a");
  return sent_ != nullptr;
}

void Record::Sent(const std::string& callName, const std::string& note) {
  // Taken before the lock, so waiting for another thread does not shift the time.
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> l(lock_);
  if (!sent_) return;
  std::fprintf(sent_, "%lld\t%s\t%s\n", ns, callName.c_str(), note.c_str());
  std::fflush(sent_);
}

std::string MaskPins(const std::string& xml) {
  std::string out = xml;
  for (const char* name : {"pin", "pinNumber"}) {
    // The closing bracket belongs to the search text, so "<pin>" does not match the start of
    // "<pinNumber>".
    const std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
    size_t at = 0;
    while ((at = out.find(open, at)) != std::string::npos) {
      size_t start = at + open.size();
      size_t end = out.find(close, start);
      if (end == std::string::npos) break;
      if (end > start) out.replace(start, end - start, "***");
      // Resumes behind the opening tag, so the same element is not found again.
      at = start;
    }
  }
  return out;
}

void Record::Add(Entry entry) {
  // Masked before it is stored, so Entries, Xml and the file all get "<pin>***</pin>".
  entry.parameters = MaskPins(entry.parameters);
  std::lock_guard<std::mutex> l(lock_);
  entries_.push_back(std::move(entry));
  if (file_.empty()) return;
  // Written whole to a side file, then renamed: a reader never sees half a record.
  std::string temp = file_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << XmlLocked();
    if (!out) {
      PostLogMessage(LOG_TYPE_ERROR, "copier-sim : cannot write the record file", file_.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), file_.c_str()) != 0)
    PostLogMessage(LOG_TYPE_ERROR, "copier-sim : cannot replace the record file", file_.c_str());
}

size_t Record::Count() {
  std::lock_guard<std::mutex> l(lock_);
  return entries_.size();
}

std::vector<Record::Entry> Record::Entries() {
  std::lock_guard<std::mutex> l(lock_);
  return entries_;
}

std::string Record::Xml() {
  std::lock_guard<std::mutex> l(lock_);
  return XmlLocked();
}

// The caller must hold lock_. It is not taken here because Add and Xml already own it and
// std::mutex cannot be locked twice by one thread.
std::string Record::XmlLocked() const {
  std::string xml = "<ReceivedRequests>\n";
  size_t seq = 0;
  for (const Entry& e : entries_) {
    xml += "<Request seq=\"" + std::to_string(++seq) + "\" name=\"" + XmlEscape(e.name) + "\" program=\"" +
           std::to_string(e.program) + "\" procedure=\"" + std::to_string(e.procedure) + "\"";
    if (!e.error.empty()) xml += " error=\"" + XmlEscape(e.error) + "\"";
    xml += ">";
    // The decoded text comes from the codecs, which escape their text content.
    if (!e.parameters.empty()) xml += "<Parameters>" + e.parameters + "\n</Parameters>";
    xml += "</Request>\n";
  }
  xml += "</ReceivedRequests>\n";
  return xml;
}

}  // namespace sim
