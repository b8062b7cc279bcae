// The UI's settings: the installation settings of "./508conf.xml" (shared with the bridge) and
// the user's six preferences in TolviConfig.ini beside the program.
#pragma once

#include <functional>
#include <string>

namespace ui {

constexpr int kDefaultBridgePort = 50800;

class CConfig {
 public:
  // The file read by Load; "./508conf.xml" unless a test names another.
  explicit CConfig(std::string path = "./508conf.xml") : path_(std::move(path)) {}

  // True when the file was read and parsed; values not found keep their defaults. A TCPIP value
  // that is not a port 1-65535 is logged as an error and the default port is kept.
  bool Load();

  int m_nTCPIP = kDefaultBridgePort;
  std::string m_strMachinePort = "USB";
  std::string m_strBrand = "B";
  std::string m_strPhone = "57018";

 private:
  std::string path_;
};

class COptions {
 public:
  explicit COptions(std::string path) : path_(std::move(path)) {}

  // Reads the six values from [Options], each with its current value as the default; Speech
  // first, handed at once to the volume setter (100 or 0).
  void Load(const std::function<void(int volume)>& setVolume);
  // Writes the six values as 0 or 1; false when the file cannot be written.
  bool Save() const;

  bool m_bSpeech = true;
  bool m_bControlType = true;
  bool m_bValueInfo = true;
  bool m_bVerboseHelp = true;
  bool m_bVerboseJobStatus = true;
  bool m_bWarningTone = false;

 private:
  std::string path_;
};

}  // namespace ui
