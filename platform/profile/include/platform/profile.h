// INI files read and written as the Windows profile functions do:
// - sections and keys match case-insensitively; the first of duplicate sections or keys wins;
// - white space around names and values is dropped, one pair of enclosing quotes is removed;
// - ";" starts a comment only at the start of a line; a line without "=" inside a section is a
//   text line (help texts): lookups skip it, GetProfileSectionLines keeps it;
// - a missing file, section or key gives the default.
// A file that cannot be read, or a line that is not a section, a key or a comment, gets a
// diagnostic through the profile's problem sink (see SetProfileProblemSink) and is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace win {

using DWORD = uint32_t;
using UINT = uint32_t;

// GetPrivateProfileString with a caller's buffer: copies at most size-1 bytes and a NUL; the
// result is the number of bytes copied without the NUL. A null section lists the section names,
// a null key the keys of the section, each followed by a NUL, the list ended by a second NUL
// (cut to fit, as Windows does, with the result size-2).
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName);

// The same value as a string; nullopt never occurs for a key lookup (the default is returned).
std::string GetProfileValue(const std::string& section, const std::string& key,
                            const std::string& defaultValue, const std::string& fileName);

// GetPrivateProfileInt: leading white space, an optional sign, then decimal digits up to the
// first other character ("12abc" is 12, "abc" is 0). A missing key or an empty value gives
// the default.
UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName);

// WritePrivateProfileString: a null value removes the key, a null key removes the section.
// Creates the file and the section when missing; every other line is kept as it was.
// False when the file cannot be written (section null, or an I/O error).
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* fileName);

// Every line of the first section of that name, in file order, as written (trimmed): key=value
// lines and lines without '=' alike; blank lines and comments left out. Empty when the file or
// the section is missing.
std::vector<std::string> GetProfileSectionLines(const std::string& section,
                                               const std::string& fileName);

// Names of the sections of a file, in file order (duplicates once).
std::vector<std::string> GetProfileSectionNames(const std::string& fileName);

// Receives one line of text for every unreadable file or malformed line.
using ProfileProblemSink = std::function<void(const std::string&)>;
void SetProfileProblemSink(ProfileProblemSink sink);

}  // namespace win
