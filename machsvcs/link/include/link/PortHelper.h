// The port-discovery helper as the driver box uses it.
#pragma once

#include <functional>
#include <memory>

namespace devlink {

// The helper's automation interface ("ZindleP.Application"): the two calls the driver box makes.
class IZindleP {
 public:
  virtual ~IZindleP() = default;
  // True when the helper is (now) initialised.
  virtual bool InitializeServer() = 0;
  // Enumerates the ports into the helper's own lists; only its return is relied on.
  virtual void EnumCommunicationPorts() = 0;
};

// Takes the running helper or starts one; null when none can be had.
using ZindleConnector = std::function<std::shared_ptr<IZindleP>()>;

// The running helper object, else a new one (the helper is started when not running); null when
// neither can be had. Calls on the result fail (logged, false) once the helper is gone.
std::shared_ptr<IZindleP> ConnectToZindle();

// Runs the start-up calls on a helper: InitializeServer, then EnumCommunicationPorts when it
// answered true. Returns InitializeServer's answer.
bool WakePortHelper(IZindleP& helper);

}  // namespace devlink
