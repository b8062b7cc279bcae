// Test support for the USB link driver: a thread that plays the driver-box thread, copies of the
// driver extension loaded beside settings files of their own, and the copier's USB device.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drvext/Gavrel.h"
#include "fake_copier.h"
#include "link/UsbLinkDriver.h"
#include "platform/thread.h"
#include "platform/usb.h"
#include "serial_peer.h"

namespace usbtest {

using serialtest::Bytes;
using serialtest::Eventually;

// The thread that owns the driver and its hidden window: a message loop, and a window of its
// own that runs closures on it (as the driver box calls its driver).
class DriverHost {
 public:
  DriverHost() {
    thread_ = std::thread([this] {
      win::HWND hwnd = win::CreateWindow("UsbTestHost", "UsbTestHost",
                                         [](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
                                           if (m == win::WM_APP + 1) {
                                             (*reinterpret_cast<std::function<void()>*>(l))();
                                             return 0;
                                           }
                                           return win::DefWindowProc(h, m, w, l);
                                         });
      {
        std::lock_guard<std::mutex> hold(lock_);
        hwnd_ = hwnd;
        threadId_ = win::GetCurrentThreadId();
      }
      ready_.notify_all();
      win::MSG msg;
      while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
      win::DestroyWindow(hwnd);
    });
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return hwnd_ != nullptr; });
  }
  ~DriverHost() {
    Run([] { win::PostQuitMessage(0); });
    thread_.join();
  }
  // Runs f on the host thread and waits for it.
  void Run(std::function<void()> f) { win::SendMessage(hwnd_, win::WM_APP + 1, 0, reinterpret_cast<win::LPARAM>(&f)); }
  win::DWORD ThreadId() const { return threadId_; }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_;
  win::HWND hwnd_ = nullptr;
  win::DWORD threadId_ = 0;
};

// A temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/usblinkXXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A copy of the extension library with its own state, beside the settings file given; copies
// stay loaded until the program ends.
inline devlink::DriverExtension LoadExtension(const std::filesystem::path& folder, const std::string& settings) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "MorvKivoSetup32.ini") << settings;
  std::string error;
  std::optional<devlink::DriverExtension> ext =
      devlink::DriverExtension::LoadCopy(folder.string(), (folder / "MorvKivoSetup32.ini").string(), &error);
  EXPECT_TRUE(ext.has_value()) << error;
  return ext.value_or(devlink::DriverExtension{});
}

using fake::Be16;
using fake::Be32;
using fake::Put16;
using fake::Put32;

using fake::NetworkPacket;
using fake::RpcCall;

// The copier's USB device: answers status and ping, records the packets sent down, and
// announces and hands over packets of its own.
class Device {
 public:
  Device()
      : server(usb::kCopierInterfaceClass, 0,
               [this](usb::DWORD code, const std::vector<uint8_t>& in, usb::DWORD) { return Control(code, in); }) {}

  usb::DeviceServer::ControlResult Control(usb::DWORD code, const std::vector<uint8_t>& in) {
    usb::DeviceServer::ControlResult r;
    r.output.assign(in.size(), 0);
    switch (code) {
      case usb::IOCTL_KV_GET_DEVICE_STATUS:
        break;
      case usb::IOCTL_KV_GET_PING_DESCRIPTOR:
        r.output.at(1) = 0x12;
        r.output.at(2) = static_cast<uint8_t>(usb::kPingAliveMarker);
        r.output.at(3) = static_cast<uint8_t>(usb::kPingAliveMarker >> 8);
        break;
      case usb::IOCTL_KV_SEND_ELT_PACKET: {
        const std::size_t n = in.at(0) | (in.at(1) << 8);
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<long>(std::min(n, in.size() - 2)));
        break;
      }
      case usb::IOCTL_KV_CLOSE_DEVICE:
        break;
      default:
        r.ok = false;
    }
    return r;
  }

  void Deliver(const Bytes& packet) {
    server.SendInterruptReport(
        {0, 0x13, static_cast<uint8_t>(packet.size()), static_cast<uint8_t>(packet.size() >> 8)});
    server.SendBulkBlock(packet);
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }

  std::mutex lock;
  std::vector<Bytes> sent;
  usb::DeviceServer server;
};

}  // namespace usbtest
