#include "link/PortHelper.h"

namespace devlink {

std::shared_ptr<IZindleP> ConnectToZindle() { return nullptr; }

bool WakePortHelper(IZindleP& helper) {
  if (!helper.InitializeServer()) return false;
  helper.EnumCommunicationPorts();
  return true;
}

}  // namespace devlink
