/*
 * Lets callers with std::string use the Bstr-based XML helpers; inserts work on a copy, so a
 * failed one leaves the caller's text as it was.
 */
#include "link/XmlText.h"

#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace devlink {

std::optional<std::string> XmlTextAtPath(const std::string& text, const char* path) {
  return GetXmlPath(Bstr(text), path);
}

std::optional<std::string> XmlTextRootName(const std::string& text) { return GetRootName(Bstr(text)); }

bool XmlTextInsertAtPath(std::string& text, const std::string& newText, const char* path) {
  Bstr t(text);
  if (!InsertXmlAtPathInPlace(t, Bstr(newText), path) || !t) return false;
  text = std::move(*t);
  return true;
}

}  // namespace devlink
