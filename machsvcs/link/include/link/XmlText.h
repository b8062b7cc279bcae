// The envelope scanner's path operations on plain texts, for the driver box and the link drivers.
#pragma once

#include <optional>
#include <string>

namespace devlink {

// The element at the path, or its content with a final "/"; nullopt when absent.
std::optional<std::string> XmlTextAtPath(const std::string& text, const char* path);
// The name of the first tag of the text; nullopt when there is none.
std::optional<std::string> XmlTextRootName(const std::string& text);
// Inserts the new text at the path ("^" after the start tag, "$" before the end tag); false and
// the text unchanged when the path is not found.
bool XmlTextInsertAtPath(std::string& text, const std::string& newText, const char* path);

}  // namespace devlink
