// The copier's USB device interface: find a device by its interface class, open the device and its
// pipes, device control requests, pipe reads, and a close that wakes blocked readers. A device is
// served over a Unix stream socket (DeviceServer below, used by tests and the simulated copier).
//
// Wire framing, both directions: a 32-bit little-endian body length (1..kMaxFrameBody), then the
// body: one kind byte and its fields (little-endian):
//   Open          client -> server  pipe name ("" for the device itself)
//   OpenReply     server -> client  u32 status (0 opened)
//   Control       client -> server  u32 code, u32 output size, input bytes
//   ControlReply  server -> client  u32 status (0 done), output bytes (at most the output size)
//   Interrupt     server -> client  one interrupt report
//   Bulk          server -> client  one bulk block
// A frame that breaks these rules closes its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usb {

using DWORD = std::uint32_t;
using HANDLE = std::intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Device-interface class of the copier.
constexpr char kCopierInterfaceClass[] = "{50A891DC-5271-11D4-8AA4-0008C78F04A6}";

// Device control codes of the copier's driver.
constexpr DWORD IOCTL_KV_GET_DEVICE_STATUS = 0x220030;
constexpr DWORD IOCTL_KV_GET_PING_DESCRIPTOR = 0x220034;
constexpr DWORD IOCTL_KV_SEND_ELT_PACKET = 0x220038;
constexpr DWORD IOCTL_KV_CLOSE_DEVICE = 0x22003C;

// Word of a ping answer while the device's firmware runs normally.
constexpr std::uint16_t kPingAliveMarker = 0x5AA5;

constexpr std::size_t kMaxFrameBody = 65536 + 16;

enum class FrameKind : std::uint8_t {
  Open = 1,
  OpenReply = 2,
  Control = 3,
  ControlReply = 4,
  Interrupt = 5,
  Bulk = 6,
};

struct Frame {
  FrameKind kind = FrameKind::Open;
  std::vector<std::uint8_t> data;  // the body after the kind byte
};

// Encodes one frame (header included).
std::vector<std::uint8_t> EncodeFrame(FrameKind kind, const void* data, std::size_t size);
// Decodes the first frame of a buffer: > 0 bytes used, 0 incomplete, -1 malformed.
long DecodeFrame(const std::uint8_t* data, std::size_t size, Frame* frame);

// Folder of the device sockets: $COPIER_USB_DIR, else $XDG_RUNTIME_DIR/copier-usb, else
// /tmp/copier-usb-<uid>.
std::string DeviceFolder();
std::string DevicePath(const std::string& interfaceClass, int index);

// Paths of the present interfaces of a class (a socket that answers), in index order.
std::vector<std::string> GetDeviceInterfaces(const std::string& interfaceClass);

// Opens a device path, or a pipe: the device path followed by "\PIPEnn".
HANDLE CreateFile(const std::string& path);
// One control request on a device handle; false when refused or the device is gone.
bool DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned);
// One report or block from a pipe. False when the pipe is closed or gone, or when the message
// is longer than the buffer (it is then discarded).
bool ReadFile(HANDLE pipe, void* buffer, DWORD size, DWORD* read);
// Closes a handle; a thread blocked on it returns with a failure.
bool CloseHandle(HANDLE handle);

// The link probe: ordinal 1 "USB link present", ordinal 2 "RNDIS link present". Answers from
// [Pontix] USBLink / RNDISLink of the settings file ("1" or "0"); otherwise ("auto" or missing)
// ordinal 1 from the presence of a copier device interface and ordinal 2 from whether
// [RNDIS] LaptopIPAddress is an address of this machine.
DWORD LinkProbe(int ordinal, const std::string& settingsFile);
// Sets the probe's answers in the settings file: the one link chosen (ordinal 1 or 2) present,
// the other absent. False when the file cannot be written.
bool ChooseLink(int ordinal, const std::string& settingsFile);

// The device side: serves one device interface on its socket.
class DeviceServer {
 public:
  struct ControlResult {
    bool ok = true;
    std::vector<std::uint8_t> output;
  };
  using ControlHandler =
      std::function<ControlResult(DWORD code, const std::vector<std::uint8_t>& input, DWORD outSize)>;
  using ProblemSink = std::function<void(const std::string&)>;

  // Pipes served: the bulk-in pipe and the interrupt pipe by name ("PIPE01", "PIPE04").
  DeviceServer(std::string interfaceClass, int index, ControlHandler handler,
               std::string bulkPipe = "PIPE01", std::string interruptPipe = "PIPE04");
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  bool Start();  // false when the socket cannot be made
  const std::string& Path() const { return path_; }
  void SetProblemSink(ProblemSink sink);

  // Pushes one message to every open connection of that pipe; false when none is open.
  bool SendInterruptReport(const std::vector<std::uint8_t>& report);
  bool SendBulkBlock(const std::vector<std::uint8_t>& block);
  // Pushes raw bytes to the open interrupt pipes (for tests of malformed frames).
  bool SendRawToInterruptPipe(const std::vector<std::uint8_t>& bytes);
  // Number of open connections on a pipe ("" = device).
  int OpenCount(const std::string& pipe) const;

  // The device is unplugged: connections closed, socket removed. Start serves it again.
  void Vanish();

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace usb
