// Raw received blocks into the PC's receive path: network, transport (with reassembly) and the
// RPC client and servers behind it. Input: blocks, each preceded by a 16-bit big-endian length;
// bytes that do not fill a whole block form the last one.
#include <cstddef>
#include <cstdint>

#include "LinkHarness.h"
#include "link/CriticalSectionObj.h"
#include "link/Rpc.h"
#include "link/RpcClient.h"

using namespace devlink;

namespace {

// Reports every packet sent at once, as the link would after sending it.
struct SinkDriver : NetworkDriver {
  explicit SinkDriver(NetworkDriverList* list) : NetworkDriver("KivoDriver", 600, 1, list) {}
  void Send(NetworkDataPacket* p) override {
    p->status = 1;
    if (network != nullptr) network->Status(p); else delete p;
  }
  void SetNetwork(Network* n) override { network = n; }
  Network* network = nullptr;
};

struct PcStack {
  NetworkDriverList drivers;
  KorvinNetwork network{NET_ADDR_PC, &drivers};
  HadraTransport transport{&network};
  SinkDriver driver{&drivers};
  test::FakeHost host;
  RpcLayer layer;
  PcStack() {
    network.SetTransport(&transport);
    driver.SetNetwork(&network);
    network.AddRoute(1, 1);
    network.AddRoute(0, 1);
    network.AddRoute(2, 1);
    test::InstallTestCodecs();
    host.Add({"DiagEcho", 0x20000001, 1, 5, "TestLong", "TestLong"});
    host.Add({"PcNotify", 0x20000035, 1, 27, "TestBlob", "Void"});
    layer.Initialize();
    layer.SetTransport(&transport);
    layer.SetHost(&host);
    layer.ClntCreate(NET_ADDR_COPY_CONTROLLER, 0x20000001, 1, "Diagnostics");  // port 4096
    layer.ServiceCreate(nullptr, &Drop, 0, NET_ADDR_PC, 0, 0, kRpcbindPort);
    layer.ServiceCreate(nullptr, &Drop, 0, NET_ADDR_PC, 0x20000035, 1, 0);  // port 4097
    layer.ServiceRegister(nullptr, &Drop, 0x20000035, -1, "fuzz");
  }
  static void Drop(void*, void*, RpcNotify* n) { delete n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PcStack* stack = new PcStack;  // kept for the life of the process
  static uint32_t value = 1;
  // Keep a call pending so that replies have something to match.
  // Keep a few calls pending so that replies have something to match (well below the client's
  // limit, so that no call is refused: a refused call would have been delivered already).
  size_t pending;
  {
    CCriticalSectionObj lock(stack->layer.ClientListLock(), "m_gClientListLock", true);
    RpcClient* client = stack->layer.FindClnt(0x20000001);
    pending = client != nullptr ? client->PendingCount() : 100;
  }
  if (pending < 4) {
    auto* n = new RpcNotify(nullptr, &PcStack::Drop, static_cast<void*>(nullptr));
    if (!stack->layer.Call("DiagEcho", n, &value, 0, RpcSerializeBoth)) delete n;
  }
  size_t at = 0;
  while (at < size) {
    size_t length = size - at;
    if (length >= 2) {
      size_t declared = (size_t{data[at]} << 8) | data[at + 1];
      if (declared != 0 && declared <= length - 2) {
        at += 2;
        length = declared;
      }
    }
    stack->network.Notify(NetworkDataPacket::FromBlock(data + at, length));
    at += length;
  }
  return 0;
}
