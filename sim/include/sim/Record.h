// What the simulated copier received: each request with its decoded parameters, as XML.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Record {
 public:
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();
  struct Entry {
    std::string name;  // call name, or "?" for a call the catalogue does not know
    uint32_t program = 0, procedure = 0;
    std::string parameters;  // decoded XML of the request value; empty when none
    std::string error;       // why it was refused; empty when answered
  };

  // The file (when set) is rewritten after every entry, for tests in another process.
  void SetFile(const std::string& path);
  void Add(Entry entry);
  size_t Count();
  std::vector<Entry> Entries();
  // <ReceivedRequests><Request seq="1" name=".." program=".." procedure="..">..</Request>...
  std::string Xml();

  // With a file set, each notification sent appends "<steady clock ns>\t<call name>\t<note>", for
  // benchmarks that time what the PC makes of it. False when the file cannot be written.
  bool SetSentFile(const std::string& path);
  void Sent(const std::string& callName, const std::string& note);

 private:
  std::string XmlLocked() const;
  std::mutex lock_;
  std::vector<Entry> entries_;
  std::string file_;
  std::FILE* sent_ = nullptr;
};

// The text of every <pin> and <pinNumber> element replaced by "***".
std::string MaskPins(const std::string& xml);

}  // namespace sim
