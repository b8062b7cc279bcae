// Reading a whole file without exceptions: a file that opens but cannot be read (a folder in its
// place, an I/O error) is a failure with errno set, never an exception.
#pragma once

#include <cstddef>
#include <string>

namespace win {

// Appends the file's bytes to text; false when it cannot be opened or read to its end.
bool ReadWholeFile(const std::string& fileName, std::string& text);

// The most a settings file (508conf.xml) may hold.
constexpr std::size_t kSettingsFileLimit = 1 << 20;

// Reads a regular file of at most `limit` bytes into text (replacing it); never waits on a FIFO or
// a device in its place. False with the reason in `problem` otherwise.
bool ReadRegularFile(const std::string& fileName, std::size_t limit, std::string& text, std::string* problem);

}  // namespace win
