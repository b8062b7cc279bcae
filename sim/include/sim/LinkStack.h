// One side's stack (network and transport) over a link end that is the network driver (id 1) of
// the stack: the serial ELT driver or a link of whole packets (USB, RNDIS).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "link/Network.h"
#include "link/SerialDriver.h"
#include "link/Transport.h"

namespace sim {

template <class LinkEnd>
struct LinkStack {
  // Routes the given destinations to the link.
  LinkStack(uint16_t address, std::initializer_list<uint16_t> routedDestinations)
      : network(address, &drivers), transport(&network), link(&drivers) {
    network.SetTransport(&transport);
    link.SetNetwork(&network);
    for (uint16_t d : routedDestinations) network.AddRoute(d, devlink::kSerialDriverId);
  }
  ~LinkStack() {
    link.Close();
    link.SetNetwork(nullptr);
  }
  LinkStack(const LinkStack&) = delete;
  LinkStack& operator=(const LinkStack&) = delete;

  devlink::NetworkDriverList drivers;
  devlink::KorvinNetwork network;
  devlink::HadraTransport transport;
  LinkEnd link;
};

}  // namespace sim
