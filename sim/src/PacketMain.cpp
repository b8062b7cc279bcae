/*
 * Runs the simulated copier on a packet link, USB or RNDIS, until asked to stop. It starts the
 * device, file transfers, link and control commands in that order, prints the link's path or
 * address, then loops to step the machine and reap transfers. A failed start prints its reason and
 * returns 2; a normal stop returns 0. The handlers and commands refer to locals of this function,
 * so they must not outlive it.
 */
#include "sim/PacketMain.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "sim/Control.h"
#include "sim/Device.h"
#include "sim/Files.h"
#include "sim/PacketLink.h"
#include "sim/Usb.h"

namespace sim {

int RunPacketLink(PacketLinkKind kind, const RndisSettings& rndis, Catalogue& catalogue, Machine& machine,
                  Record& record, const FaultConfig& faults, unsigned long tickMs, const std::string& controlPath,
                  const std::string& files, const std::atomic<bool>& stop) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "copier-sim: %s\n", text.c_str());
    return 2;
  };
  PacketStack stack(devlink::NET_ADDR_COPY_CONTROLLER, {devlink::NET_ADDR_PC, devlink::NET_ADDR_PC_REMOTE});
  std::unique_ptr<UsbDevice> usb;
  std::unique_ptr<RndisLink> link;
  std::string error, shown;
  Device device(stack.transport, catalogue, machine, record);
  if (!device.Start(&error)) return fail(error);
  // File transfers: the TFTP listener on port 69, confined to one folder.
  std::string folder = files, own;
  if (folder.empty()) {
    char name[] = "/tmp/copier-sim-files.XXXXXX";
    if (mkdtemp(name) == nullptr) return fail("cannot make a files folder");
    folder = own = name;
  }
  // Removes the folder only if it was made here; for a folder given by the caller the path is
  // empty. It is declared before the transfers, so it is destroyed after them.
  struct RemoveOwn {
    std::string path;
    ~RemoveOwn() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } removeOwn{own};
  FileTransfers transfers(&stack.transport, folder);
  if (kind == PacketLinkKind::usb) {
    usb = std::make_unique<UsbDevice>(stack.link, faults);
    device.SetLinkLossHandler([&usb] { usb->RequestVanish(); });  // unplugged
    if (!usb->Start(&error)) return fail(error);
    shown = usb->Path();
  } else {
    link = std::make_unique<RndisLink>(stack.link, rndis, faults);
    device.SetLinkLossHandler([&link] { link->RequestClose(); });  // falls silent
    if (!link->Start(&error)) return fail(error);
    shown = rndis.copyController;
  }
  // The link goes down as in the link-loss scenario, and comes back.
  ControlTable commands;
  AddTrayCommands(commands, machine);
  transfers.AddCommands(commands);
  AddLinkCommands(
      commands,
      [&] {
        device.DropLink();
        // The unplugging is waited for up to 500 times 10 ms, about 5 seconds.
        if (usb) {
          // Unplugged on the link's thread: answered once it is done.
          for (int i = 0; i < 500 && !usb->Vanished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!usb->Vanished()) return ControlAnswer::Error("the device is still plugged in");
        }
        return ControlAnswer::Ok();
      },
      [&] {
        std::string why;
        const bool down = usb ? usb->Vanished() : link->Closed();
        if (!down) return ControlAnswer::Ok();
        // The device comes back before the link does, so a failure here leaves the link down.
        if (!device.RestoreLink(&why)) return ControlAnswer::Error(why);
        if (usb && !usb->Return(&why)) return ControlAnswer::Error(why);
        if (link) link->Reopen();
        return ControlAnswer::Ok();
      });
  ControlServer control(commands);
  if (!controlPath.empty() && !control.Start(controlPath, &error)) return fail(error);
  std::printf("%s\n", shown.c_str());
  std::fflush(stdout);

  auto nextTick = std::chrono::steady_clock::now();
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= nextTick) {
      // Counted from the planned time, not from now, so delays don't add up. With 50 ms steps and
      // exact 20 ms sleeps, steps planned for 0, 50 and 100 run at 20, 60 and 100.
      nextTick += std::chrono::milliseconds(tickMs);
      machine.Tick();
    }
    transfers.Reap();
  }
  // Stopped before the device, because the commands act on it.
  control.Stop();
  device.Stop();
  return 0;
}

}  // namespace sim
