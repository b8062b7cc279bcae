// copier-sim: the simulated copier on a serial link (a pseudo-terminal pair).
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "apixdr/XdrLookup.h"
#include "common/Logger.h"
#include "link/RpcNotify.h"
#include "sim/Files.h"
#include "platform/serial.h"
#include "sim/Catalogue.h"
#include "sim/Control.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Log.h"
#include "sim/Machine.h"
#include "sim/PacketMain.h"
#include "sim/Record.h"
#include "sim/Serial.h"
#include "sim/Traffic.h"

namespace {

// The signal handler's only effect is to set this flag. The serving loop polls it, and the packet
// link receives it as an argument, so the orderly teardown runs on the main thread and not inside
// the handler.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

const char kUsage[] =
    "usage: copier-sim --serial [--link PATH] [--baud 19200] [--scenario NAME] [--faults SPEC]\n"
    "                  [--record FILE] [--tick-ms N] [--catalogue FILE] [--codecs FILE]\n"
    "                  [--files DIR] [--traffic FILE] [--log FILE] [--control PATH]\n"
    "  --serial        serve on a pseudo-terminal; its path (the PC's end) is printed on stdout\n"
    "  --link PATH     also make PATH a symbolic link to the PC's end\n"
    "  --baud N        throttle the line to N/10 bytes per second (8N1); 0 means no throttling\n"
    "  --scenario NAME normal, held-for-paper, refused-create, completed-with-errors, falls-asleep,\n"
    "                  link-loss (the link goes at the third request; \"link up\" on the control\n"
    "                  channel brings it back), validation-error, pin-required, bad-notifications,\n"
    "                  slow-to-wake (starts asleep; awake only --wake-delay-ms N after the first\n"
    "                  request to wake it, default 3000)\n"
    "  --faults SPEC   e.g. drop=0.1,corrupt=0.05,delay=0.2:50,bytes=0.02,seed=7,noping,close=20\n"
    "  --record FILE   keep the received requests, decoded, as XML in FILE\n"
    "  --tick-ms N     the machine's step (jobs advance one copy a step), default 500\n"
    "  --files DIR     the folder of the files the PC reads and writes by TFTP (default: a private one)\n"
    "  --traffic FILE  record every frame crossing the line in FILE\n"
    "  --sent FILE     append a line for each notification sent: steady clock ns, call, note\n"
    "  --log FILE      write the simulator's log (the input it refused, above all) to FILE; it also\n"
    "                  goes to the log viewer when one runs\n"
    "  --control PATH  serve the control channel on a Unix socket at PATH (any link): one command\n"
    "                  a line (\"link down\", \"link up\"), each answered \"ok\" or \"error <reason>\"\n"
    "  --variant NAME  standard, with-feeder, five-tray, six-tray: the modules and trays of a family\n"
    "  --call NAME=drop|undecodable|late:MS|lose-next|refuse|answer  that call is never answered,\n"
    "                  answered with bytes that do not decode, answered MS milliseconds late, lost\n"
    "                  once (the next one neither carried out nor answered), refused (not carried\n"
    "                  out, SYSTEM_ERR), or answered (repeatable)\n"
    "  --mode-not-normal  the system mode is never reported normal\n"
    "  --serial-unset  the serial number is reported as never set\n"
    "  --open-refused  DiagOpenSessionV1 fails;  --pin PIN: it fails for any other PIN\n"
    "  --mode-rejected DiagChangeSystemModeV1 is rejected\n"
    "  --mode-callback absent|other  no mode-change callback, or one that reports another mode\n"
    "       copier-sim --usb | --rndis [--rndis-offset N] [--scenario NAME] [--faults SPEC] ...\n"
    "  --usb           serve the copier's USB device; its socket path is printed on stdout\n"
    "                  (in $COPIER_USB_DIR, else $XDG_RUNTIME_DIR/copier-usb)\n"
    "  --rndis         be the copy controller at 127.0.0.11 for a PC at 127.0.0.10 (raw sockets:\n"
    "                  root or CAP_NET_RAW)\n"
    "  --rndis-offset N  program offset of the copy controller, default 0x10000000\n";

// Resolves the running executable through /proc, so the default catalogue is found whatever the
// current folder is. readlink writes no terminator: one byte of the buffer is held back for it.
// When the link cannot be read the current folder stands in.
std::string ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

// Gives back 2 so that main can write "return Fail(...)": the message and the exit status stay
// together, and main's locals are still destroyed on the way out.
int Fail(const std::string& text) {
  std::fprintf(stderr, "copier-sim: %s\n", text.c_str());
  return 2;
}

// Takes a number only when the whole text is decimal and no greater than the limit: "19200" passes
// with a limit of 1000000, while "192x" fails because the scan stops at the x. *value is written
// on success alone, so a caller's default survives a refusal. The minus sign is tested because
// strtoul accepts one and wraps the result to a large unsigned number.
bool ParseNumber(const char* text, unsigned long limit, unsigned long* value) {
  char* end = nullptr;
  // strtoul reports an overflow through errno and never clears it, so an old value would look like
  // a failure of this call.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v > limit || *text == '-') return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool serial = false, usb = false, rndis = false;
  sim::RndisSettings rndisSettings;
  std::string linkPath, record, sentFile, files, traffic, logPath, controlPath, catalogueFile = ProgramFolder() + "/Support/CallData.csv",
                                codecsFile = XdrCodecLibrary::DefaultPath();
  unsigned long baud = 0, tickMs = 500, wakeDelayMs = sim::Machine::kDefaultWakeDelayMs;
  sim::Scenario scenario = sim::Scenario::Normal;
  sim::FaultConfig faults;
  sim::CallControls controls;
  sim::Variant variant = sim::Variant::Standard;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's argument, so it may be called only once the name has matched; the
    // && in each branch sees to that. For an option at the end of the command line it returns
    // null, the branch is not taken, no later one matches, and the usage text is printed with
    // status 2.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    std::string error;
    if (a == "--serial") {
      serial = true;
    } else if (a == "--usb" || a == "--rndis") {
      (a == "--usb" ? usb : rndis) = true;
    } else if (a == "--rndis-offset" && (v = value())) {
      if (!sim::ParseProgramOffset(v, &rndisSettings.programOffset)) return Fail(std::string("bad program offset ") + v);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--sent" && (v = value())) {
      sentFile = v;
    } else if ((a == "--link" || a == "--record" || a == "--catalogue" || a == "--codecs") && (v = value())) {
      (a == "--link" ? linkPath : a == "--record" ? record : a == "--catalogue" ? catalogueFile : codecsFile) = v;
    } else if ((a == "--files" || a == "--traffic" || a == "--log" || a == "--control") && (v = value())) {
      (a == "--files" ? files : a == "--traffic" ? traffic : a == "--log" ? logPath : controlPath) = v;
    } else if (a == "--baud" && (v = value())) {
      // Zero is accepted here, unlike for the tick: it turns the throttle off.
      if (!ParseNumber(v, 1000000, &baud)) return Fail(std::string("bad baud rate ") + v);
    } else if (a == "--tick-ms" && (v = value())) {
      // Zero is refused because the loop adds the tick to its next due time: with nothing added,
      // the machine would step on every pass.
      if (!ParseNumber(v, 60000, &tickMs) || tickMs == 0) return Fail(std::string("bad tick ") + v);
    } else if (a == "--wake-delay-ms" && (v = value())) {
      // The limit also keeps the value well inside an int, to which it is cast when the machine
      // receives it.
      if (!ParseNumber(v, 600000, &wakeDelayMs)) return Fail(std::string("bad wake delay ") + v);
    } else if (a == "--scenario" && (v = value())) {
      if (!sim::ParseScenario(v, &scenario)) return Fail(std::string("unknown scenario ") + v);
    } else if (a == "--variant" && (v = value())) {
      if (!sim::ParseVariant(v, &variant)) return Fail(std::string("unknown variant ") + v);
    } else if (a == "--call" && (v = value())) {
      if (!sim::ParseCallControl(v, &controls, &error)) return Fail(error);
    } else if (a == "--mode-not-normal" || a == "--serial-unset" || a == "--open-refused" || a == "--mode-rejected") {
      (a == "--mode-not-normal" ? controls.modeNotNormal
       : a == "--serial-unset"  ? controls.serialUnset
       : a == "--open-refused"  ? controls.openRefused
                                : controls.modeRejected) = true;
    } else if (a == "--mode-callback" && (v = value())) {
      if (std::string(v) != "absent" && std::string(v) != "other") return Fail(std::string("bad mode callback ") + v);
      controls.modeCallback = std::string(v) == "absent" ? sim::CallControls::kCallbackAbsent
                                                         : sim::CallControls::kCallbackOtherMode;
    } else if (a == "--pin" && (v = value())) {
      controls.pin = v;
    } else if (a == "--faults" && (v = value())) {
      if (!sim::ParseFaults(v, &faults, &error)) return Fail(error);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The three flags add up as integers, so the sum is 1 for exactly one link; none and several are
  // both refused.
  if (serial + usb + rndis != 1) return Fail("choose one link: --serial, --usb or --rndis");
  // Opened after all arguments are read, so the position of --log among them does not matter.
  // Locals are destroyed in reverse order, so the log also outlasts the machine and the links
  // declared further down.
  sim::LogFile log;
  if (!logPath.empty()) {
    std::string error;
    if (!log.Open(logPath, &error)) return Fail(error);
  }
  sim::LogViewer viewer;

  XdrCodecLibrary codecs;
  if (!codecs.Load(codecsFile)) return Fail("cannot load the codecs: " + codecs.Error());
  // The resolver keeps a reference to the local library, which therefore has to live as long as
  // anything encodes or decodes; declared this early, it outlasts the device and the links.
  devlink::SetCodecResolver([&codecs](const std::string& name) { return codecs.Find(name); });
  sim::Catalogue catalogue;
  std::string error;
  if (!catalogue.Load(catalogueFile, &error)) return Fail(catalogueFile + ": " + error);
  // A folder named by the user must exist already; only the private default is created by the
  // program.
  if (!files.empty() && !std::filesystem::is_directory(files)) return Fail("no folder " + files);
  // The packet links need no pseudo-terminal, port settings or work folder, so they branch off
  // before any of those are made. The line options --link, --baud and --traffic are not handed on,
  // as they act on the serial link alone.
  if (usb || rndis) {
    struct sigaction sa {};
    // The structure starts zeroed, so SA_RESTART is not set and a blocking system call can return
    // early when a signal comes.
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sim::Machine machine(scenario, variant);
    // The controls and the wake delay are set before the link is served, so the first request
    // already meets them.
    machine.SetControls(controls);
    machine.SetWakeDelayMs(static_cast<int>(wakeDelayMs));
    sim::Record received;
    if (!record.empty()) received.SetFile(record);
    if (!sentFile.empty() && !received.SetSentFile(sentFile)) return Fail("cannot write " + sentFile);
    return sim::RunPacketLink(usb ? sim::PacketLinkKind::usb : sim::PacketLinkKind::rndis, rndisSettings, catalogue,
                              machine, received, faults, tickMs, controlPath, files, g_stop);
  }
  sim::TrafficLog trafficLog;  // outlives the relay
  if (!traffic.empty() && !trafficLog.Open(traffic, &error)) return Fail(error);

  // Two terminals: the PC's end, and the end the copier's own serial driver opens as "COM 1". The
  // relay between them throttles and injects faults.
  sim::Pty devicePty;
  if (!devicePty.Open(&error)) return Fail(error);
  // mkdtemp replaces the X's in place, which takes a writable array; the path is copied to a
  // string only afterwards, when it holds the real name.
  char folderTemplate[] = "/tmp/copier-sim.XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return Fail("cannot make a work folder");
  const std::string folder = folderTemplate, ports = folder + "/ports.ini";
  // Port number 1 is tied to the device terminal here; Open(1) and KeepAlive(1) below must use the
  // same number.
  if (!sim::WritePortSettings(ports, 1, devicePty.path, &error)) return Fail(error);
  // Set before the stack opens port 1, so that the open finds the pseudo-terminal.
  win::SetCommPortSettingsFile(ports);

  sim::Machine machine(scenario, variant);
  machine.SetControls(controls);
  machine.SetWakeDelayMs(static_cast<int>(wakeDelayMs));
  sim::Record received;
  if (!record.empty()) received.SetFile(record);
  if (!sentFile.empty() && !received.SetSentFile(sentFile)) return Fail("cannot write " + sentFile);
  sim::SerialStack stack(devlink::NET_ADDR_COPY_CONTROLLER, {devlink::NET_ADDR_PC, devlink::NET_ADDR_PC_REMOTE});
  // With 8N1 a byte takes ten bits on the line, so 19200 baud becomes 1920 bytes per second, and 0
  // stays 0. The traffic log is passed only when it was opened; otherwise the line gets null.
  sim::PcLine line(devicePty.master, faults, static_cast<uint32_t>(baud / 10),
                   trafficLog.IsOpen() ? &trafficLog : nullptr, linkPath);
  sim::Device device(stack.transport, catalogue, machine, received);
  // The handler only asks for the close. The main loop sees the request and hangs up there, so the
  // line is not torn down from within the device's own call.
  device.SetLinkLossHandler([&line] { line.RequestClose(); });
  // The device is started before the line and the serial driver are opened, so its programs are in
  // place when the first bytes arrive.
  if (!device.Start(&error)) return Fail(error);
  // File transfers: the TFTP listener on port 69, confined to one folder.
  if (files.empty()) {
    // The default lies inside the work folder and so is deleted with it at the end; a folder given
    // with --files is left alone.
    files = folder + "/files";
    std::filesystem::create_directory(files);
  }
  sim::FileTransfers fileTransfers(&stack.transport, files);
  if (!line.Open(&error)) return Fail(error);
  if (!stack.link.Open(1)) return Fail("cannot open the copier's serial driver on " + devicePty.path);

  // The line is hung up as in the link-loss scenario, and comes back on a new terminal.
  sim::ControlTable commands;
  sim::AddTrayCommands(commands, machine);
  fileTransfers.AddCommands(commands);
  sim::AddLinkCommands(
      commands,
      [&] {
        device.DropLink();
        line.HangUp();
        return sim::ControlAnswer::Ok();
      },
      [&] {
        std::string why;
        // "link up" on a line that is up changes nothing and answers the present path. Otherwise
        // the device is restored first, then the line is opened, and whichever fails leaves its
        // reason in why. The path is read again afterwards because the new terminal may have
        // another name.
        if (line.IsUp()) return sim::ControlAnswer::Ok(line.Path());
        if (!device.RestoreLink(&why) || !line.Open(&why)) return sim::ControlAnswer::Error(why);
        return sim::ControlAnswer::Ok(line.Path());
      });
  // The server is given the table once every command is in it, so a client that connects at once
  // finds them all.
  sim::ControlServer control(commands);
  if (!controlPath.empty() && !control.Start(controlPath, &error)) return Fail(error);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // The handlers are installed before the path is printed: a parent that reads the line and sends
  // SIGTERM immediately still gets the full teardown.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Printed last, when the link and the control channel are up, so whoever waits for this line can
  // connect straight away. The flush is needed because stdout is fully buffered when it is a pipe.
  std::printf("%s\n", line.Path().c_str());
  std::fflush(stdout);

  auto nextTick = std::chrono::steady_clock::now();
  auto nextCheck = nextTick;
  while (!g_stop) {
    // The pause sets the grain of everything in the loop: a hang-up request waits about 20 ms at
    // most before it is seen, and the machine makes no more than one step a pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (line.CloseRequested()) line.HangUp();  // the PC's line goes
    if (line.IsUp() && std::chrono::steady_clock::now() >= nextCheck) {
      // The driver pings out while no PC is on the line; it is opened again until one comes.
      nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      if (!stack.link.KeepAlive(1)) PostLogMessage(LOG_TYPE_ERROR, "copier-sim : cannot reopen the serial driver");
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      // The due time moves by the tick and not from the present, so lateness does not add up: a
      // step due at 1000 ms and made at 1013 is followed by one due at 1500.
      nextTick += std::chrono::milliseconds(tickMs);
      machine.Tick();
    }
    fileTransfers.Reap();
  }
  // The control channel stops first because its commands hold references to the device, the line
  // and the file transfers; none may run while those are being taken down. The driver is closed
  // before the line under it is hung up.
  control.Stop();
  device.Stop();
  stack.link.Close();
  line.HangUp();
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not change the
  // exit status.
  std::filesystem::remove_all(folder, ec);
  return 0;
}
