// The call catalogue (CallData.csv) as the simulated copier reads it: one row per call, with the
// RPC program, version and procedure that serve it and its request and reply type names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/Rpc.h"
#include "service/CallData.h"

namespace sim {

// The PC's own programs: their rows describe the calls the copier makes to the PC.
inline constexpr uint32_t kPcProgram = 0x20000035;
inline constexpr uint32_t kPcRemoteProgram = 0x20000013;

class Catalogue : public devlink::RpcHost {
 public:
  // Reads the file with machine services' loader. False (with the first problem) when the file
  // cannot be read, is empty or a folder, or has any bad line; rows before a bad line stay.
  bool Load(const std::string& path, std::string* error);
  bool Parse(const std::string& text, std::string* error);

  const std::vector<devlink::CallRow>& Rows() const { return table_.Rows(); }
  // The device programs (every program but the PC's own), each once, in first-seen order.
  std::vector<uint32_t> DevicePrograms() const;

  bool FindByName(const std::string& name, devlink::CallRow* row) override;
  bool FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) override;
  int32_t CommunicationState() override { return 3; }
  int32_t ConnectionType() override { return 0; }

 private:
  CCallCatalogue table_;
};

}  // namespace sim
