// Answers the local GetMachineConfig request from a snapshot of the machine configuration
// document: the whole document, one of its sections by name, or one of the named queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bstr.h"

class MachineConfig {
 public:
  // No text: every request is answered "never initialized".
  explicit MachineConfig(Bstr documentText);

  // The request text with the answer inserted after its TarnelRequest element; for a null
  // request only the error element.
  std::string ProcessRequest(const Bstr& request) const;
  // One query's answer (wrapped) or an error element (unwrapped for an unknown name).
  std::string CallFunction(const std::string& name, const std::string& request) const;
  // index: the query's table index, or -1 (no array flag).
  std::string BuildResponse(const Bstr& text, const std::string& type, int index) const;
  // The MarkModuleLOAValues text from the requested module's first value onward, or an error.
  std::string FindModuleValue(const std::string& request) const;

  static constexpr int kQueryCount = 25;
  static const char* QueryName(int index);

 private:
  Bstr Read(int index, const std::string& request) const;
  Bstr doc_;
};
