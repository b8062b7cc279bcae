// A stack whose network driver hands whole ELT packets to a link of packets (the USB device or the
// RNDIS datagrams) and gives the link's packets up the stack; both on one session thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "link/Network.h"
#include "link/SerialDriver.h"
#include "link/TaskThread.h"
#include "link/Transport.h"
#include "sim/LinkStack.h"

namespace sim {

class PacketLinkEnd {
 public:
  // Carries one ELT packet toward the PC (on the session thread); the packet counts as sent.
  using Carrier = std::function<void(std::vector<uint8_t> packet)>;

  explicit PacketLinkEnd(devlink::NetworkDriverList* list);
  ~PacketLinkEnd();
  PacketLinkEnd(const PacketLinkEnd&) = delete;
  PacketLinkEnd& operator=(const PacketLinkEnd&) = delete;

  // Done on the session thread; returns once it is in force.
  void SetCarrier(Carrier carrier);
  void SetNetwork(devlink::Network* network);
  // An ELT packet from the PC (any thread).
  void Received(std::vector<uint8_t> packet);
  // Runs a task on the session thread.
  void Post(std::function<void()> task) { session_.Post(std::move(task)); }
  // Ends the traffic: waits for the tasks posted so far and drops the packets waiting for status.
  void Close();

 private:
  std::atomic<devlink::Network*> network_{nullptr};
  devlink::SerialDriver net_;  // the stack's network driver
  Carrier carrier_;  // session thread
  devlink::TaskThread session_;  // last member: stopped first
};

// One side's stack over a link of packets.
using PacketStack = LinkStack<PacketLinkEnd>;

}  // namespace sim
