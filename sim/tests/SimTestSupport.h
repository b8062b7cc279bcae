// Test support of the simulator: the generated codec library, and the PC side of the RPC layer as
// machine services sets it up.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "NotifyCollector.h"
#include "apixdr/XdrLookup.h"
#include "link/Rpc.h"
#include "link/RpcNotify.h"
#include "link/Transport.h"
#include "sim/Catalogue.h"

// The codec library, loaded once and made the codec resolver.
inline XdrCodecLibrary& Codecs() {
  static XdrCodecLibrary library;
  if (!library.IsLoaded()) {
    library.Load(SIM_CODECS);
    devlink::SetCodecResolver([](const std::string& name) { return library.Find(name); });
  }
  return library;
}

// rpcbind, the PC's own program (its calls go to fromCopier) and one client per device program,
// over the PC's transport. Call under ASSERT_NO_FATAL_FAILURE.
inline void StartPcRpc(devlink::Transport& transport, sim::Catalogue& catalogue, devlink::test::Collector& fromCopier) {
  using namespace devlink;
  Rpc::Initialize();
  RpcLayer::Process().SetTransport(&transport);
  RpcLayer::Process().SetHost(&catalogue);
  ASSERT_TRUE(Rpc::ServiceCreate(nullptr, &test::Collector::Deliver, 0, NET_ADDR_PC, 0, 0, kRpcbindPort));
  ASSERT_TRUE(Rpc::ServiceCreate(nullptr, &test::Collector::Deliver, 0, NET_ADDR_PC, sim::kPcProgram, 1, 0));
  ASSERT_TRUE(Rpc::ServiceRegister(&fromCopier, &test::Collector::Deliver, sim::kPcProgram, -1, "test"));
  for (uint32_t program : catalogue.DevicePrograms())
    ASSERT_TRUE(Rpc::ClntCreate(NET_ADDR_COPY_CONTROLLER, program, 1, std::to_string(program)));
}
