// The bridge's settings, read once from "./508conf.xml", and the connection document built
// from them.
#pragma once

#include <string>

constexpr int kDefaultTcpIpPort = 50800;

class CConfig {
 public:
  virtual ~CConfig() = default;

  // Reads "./508conf.xml" (the current directory); false when it cannot be opened or loaded,
  // and then every setting keeps its default.
  bool Read();
  // The same from another file (tests).
  bool ReadFile(const std::string& path);

  const std::string& GetBrand() const { return m_brand; }
  const std::string& GetCOMPort() const { return m_comPort; }
  const std::string& GetMachinePort() const { return m_machinePort; }
  const std::string& GetPhone() const { return m_phone; }
  int GetTCPIPPort() const { return m_tcpIpPort; }

 private:
  int m_tcpIpPort = kDefaultTcpIpPort;
  std::string m_machinePort = "USB";
  std::string m_brand = "B";
  std::string m_phone = "57018";
  std::string m_comPort;
};

// The ConnectionInfo document for the settings, and the machine type (1 to 8) it selects.
std::string BuildConnectionDocument(const CConfig& config, int* machineType);
