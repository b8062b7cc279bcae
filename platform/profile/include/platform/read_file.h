// Reading a whole file without exceptions: a file that opens but cannot be read (a folder in its
// place, an I/O error) is a failure with errno set, never an exception.
#pragma once

#include <string>

namespace win {

// Appends the file's bytes to text; false when it cannot be opened or read to its end.
bool ReadWholeFile(const std::string& fileName, std::string& text);

}  // namespace win
