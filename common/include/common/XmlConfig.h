// Settings of config.xml, found through the registry value "Path", looked up by section and key
// with a plain text search. The file is read again before a lookup when its modification time
// has changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class XmlConfig {
 public:
  XmlConfig();
  virtual ~XmlConfig();
  XmlConfig(const XmlConfig&) = delete;
  XmlConfig& operator=(const XmlConfig&) = delete;

  // The registry value, or config.xml beside the program when there is none (then false).
  bool ReadConfigPath();
  // Reads the whole file (up to its first NUL byte); on failure the previous text stays.
  bool Load();
  bool IsFileChanged();

  // The text between the key's start tag and the next "<" inside the section, else the default.
  std::string GetString(std::string section, std::string key, std::string defaultValue);
  // The same value as atoi reads it; the default when the key is missing.
  int GetInt(std::string section, std::string key, int defaultValue);

  std::string Path() const;

 private:
  bool Lookup(const std::string& section, const std::string& key, std::string& value);

  mutable std::mutex lock_;  // guards the three members below
  std::string path_;
  std::string text_;
  int64_t loadedTime_ = 0;
};
