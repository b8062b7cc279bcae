// copier-sim on the USB or the RNDIS link: the device role on a stack over the copier's USB device
// or over datagrams on the loopback range.
#pragma once

#include <atomic>
#include <string>

#include "sim/Catalogue.h"
#include "sim/Faults.h"
#include "sim/Machine.h"
#include "sim/Record.h"
#include "sim/Rndis.h"

namespace sim {

enum class PacketLinkKind { usb, rndis };

// Serves until stop is set; prints the USB device's socket path, or the copy controller's address,
// on the first line of the output; with a control path, serves the control channel there. Files
// are moved by TFTP in the files folder (empty: a private one, removed at the end). The exit code:
// 0, or 2 (with a message) when it cannot start.
int RunPacketLink(PacketLinkKind kind, const RndisSettings& rndis, Catalogue& catalogue, Machine& machine,
                  Record& record, const FaultConfig& faults, unsigned long tickMs, const std::string& controlPath,
                  const std::string& files, const std::atomic<bool>& stop);

}  // namespace sim
