/*
 * Runs a whole chain of programs for a test in a temporary folder of its own: a simulated copier,
 * the bridge, and the router and machine services that the bridge brings up. Start writes the
 * settings and environment, then starts the log viewer, the simulator and the bridge in that
 * order, waiting for a sign of life from each. The router and machine services are not children of
 * the test, so they are found by the runtime folder in their environment. Tests follow events by
 * searching the log texts, and Stop ends everything. UiSocket is a bare client for the bridge's UI
 * port.
 */
#include "Chain.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "BridgeClient.h"
#include "platform/test_time.h"
#include "platform/usb.h"
#include "sim/Control.h"

extern char** environ;

namespace chain {

namespace fs = std::filesystem;

namespace {

// File names as Alive compares them. The simulator and the log viewer are not here: they are ended
// through their own Program objects.
const char* const kPrograms[] = {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs", "Zindle"};

}  // namespace

bool WaitUntil(const std::function<bool()>& done, int limitMs) {
  return win::TestWaitUntil(done, limitMs, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

namespace {

// Binds the loopback port (0: one the system picks) and lets it go; the port, or 0 when taken.
int BindAndRelease(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  // getsockname puts the port really bound into sa, which matters when 0 was asked for. If no
  // socket could be made, bind fails on the -1 and the answer is 0.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  ::close(fd);
  return bound ? ntohs(sa.sin_port) : 0;
}

}  // namespace

// A port is only known to be free at the moment it is tried. What keeps two tests off the same one
// is a lock file for each port, such as /tmp/copier-ports/20417.lock for 20417.
int FreePort() {
  // Below the system's ephemeral range, which port 0 and outgoing connections take from.
  int ephemeral = 32768;
  // Only the first number, the low end of the range, is read; if the file cannot be opened, 32768
  // stands.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  const int first = 20000;
  const fs::path locks = "/tmp/copier-ports";
  std::error_code ec;
  // create_directory is true just for the process that made the folder, which then opens it to
  // other users' tests. The permissions are set afterwards because the umask would cut them at
  // creation; the sticky bit keeps users from removing each other's locks.
  if (fs::create_directory(locks, ec)) fs::permissions(locks, fs::perms::all | fs::perms::sticky_bit, ec);
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard<std::mutex> hold(mutex);
  // With 100 ports or fewer below the ephemeral range, or after 1000 failed tries, the system
  // picks a port and no lock is taken.
  for (int attempt = 0; ephemeral - first > 100 && attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, ephemeral - 1)(random);
    const std::string lock = (locks / (std::to_string(port) + ".lock")).string();
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The descriptor is left open on purpose, since closing it would drop the lock; it lasts until
    // this process ends. flock belongs to the open file, so a second call in the same process is
    // refused the same port too. O_CLOEXEC keeps started programs from holding it longer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && BindAndRelease(port) == port) return port;  // the lock stays held
    ::close(fd);
  }
  return BindAndRelease(0);
}

std::string ReadFile(const std::string& path) { return win::ReadWhole(path); }

// ---------------------------------------------------------------------------------------------

bool Program::Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& cwd, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appends, so a program started again adds to the earlier output; errors go to the same open
  // file and keep their place among the other lines.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The actions run in the order they were added, so a relative output file is still resolved
  // against the caller's folder, not against cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // posix_spawn wants writable char pointers, so they point into these copies. They are taken only
  // once the vectors are complete, as growth could move the strings. The environment given here
  // replaces the test's own entirely.
  std::vector<std::string> envCopy = env;
  std::vector<char*> argv, envp;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Cleared so that the same object can start a program again after one has ended, as sim_ does on
  // a restart.
  ended_ = false;
  code_ = -1;
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Gives the exit code, or -1 both for a program that was never started and for one still running
// at the limit. For one that ended earlier it gives the remembered code.
int Program::Wait(int limitMs) {
  if (pid_ < 0 && !ended_) return -1;
  int code = -1;
  WaitUntil([&] { return Ended(&code); }, limitMs);
  return code;
}

// Reaps the process without blocking, and only once: later calls answer from code_. An end by
// signal is reported the shell's way, so SIGKILL (9) gives 137. pid_ is dropped at once because
// the system may give that id to another process. The caller's code is left alone while the
// program runs.
bool Program::Ended(int* code) {
  int status = 0;
  if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended_ = true;
    pid_ = -1;
  }
  if (ended_ && code != nullptr) *code = code_;
  return ended_;
}

std::string Program::State() {
  int code = -1;
  if (Ended(&code)) return "ended with exit status " + std::to_string(code);
  return pid_ > 0 ? "still running" : "not started";
}

void Program::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Ten seconds to end on SIGTERM, then SIGKILL; the second wait reaps it.
  if (Wait(10000) < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(10000);
  }
}

// ---------------------------------------------------------------------------------------------

Chain::Chain(Options options) : keep(std::getenv("CHAIN_KEEP") != nullptr), options_(std::move(options)) {}

Chain::~Chain() { Stop(); }

// On failure *error says why, and whatever was started before it keeps running until Stop or the
// destructor.
bool Chain::Start(std::string* error) {
  char dir[] = "/tmp/chain-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *error = "cannot make the chain's folder";
    return false;
  }
  folder_ = dir;
  // A deep folder grows to at least 150 characters, more than the 108 bytes Linux allows for the
  // path in a Unix socket address.
  runtime_ = folder_ + "/run";
  while (options_.deepRuntimeFolder && runtime_.size() < 150) runtime_ += "/a-runtime-folder-of-a-long-name";
  const std::string bin = COPIER_BIN_DIR, run = runtime_;
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // Goes into 508conf.xml below as TCPIP. StartBridge later replaces port_ with the port the
  // bridge names.
  port_ = FreePort();

  // Passes on the test's environment without the variables the chain sets itself, which would
  // otherwise appear twice. DISPLAY and the two bus addresses are dropped and not replaced, so the
  // programs do not get the user's desktop from them.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    bool ours = false;
    for (const char* name : {"XDG_RUNTIME_DIR=", "OBJLINK_CLASS_TABLE=", "HALBRIN_SECOND_PORT=", "DISPLAY=",
                             "COPIER_SETTINGS_DIR=", "COPIER_USB_DIR=", "QT_QPA_PLATFORM=",
                             "DBUS_SESSION_BUS_ADDRESS=", "AT_SPI_BUS_ADDRESS="}) {
      // Searching backwards from position 0 makes this a prefix test: DISPLAY=:0 is dropped, while
      // DISPLAYS=1 would stay because of the equals sign in the name.
      ours = ours || v.rfind(name, 0) == 0;
    }
    if (!ours) env_.push_back(v);
  }
  env_.push_back("XDG_RUNTIME_DIR=" + run);
  env_.push_back("OBJLINK_CLASS_TABLE=" + folder_ + "/classes.tab");
  env_.push_back("HALBRIN_SECOND_PORT=0");
  env_.push_back("COPIER_SETTINGS_DIR=" + folder_);
  env_.push_back("COPIER_USB_DIR=" + folder_);
  env_.push_back("QT_QPA_PLATFORM=offscreen");

  // Each line has four fields, the same ones NameProgram reads back. The stream is a temporary, so
  // the file is closed and complete when the statement ends.
  std::ofstream(folder_ + "/classes.tab")
      << "TarnelClientLibP.Application {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902} " << bin << "/TarnelClientLib multiple\n"
      << "TarnelMachSvcsP.Document {F5A59C0A-1FD9-4AD9-936B-566A009B9B9C} " << bin << "/TarnelMachSvcs single\n"
      << "HalbrinClientP.HalbrinFns {3DB2BFAB-9A0B-4B9C-B959-7430FE32C905} " << bin << "/HalbrinClient multiple\n"
      << "HalbrinClient.Application {44D3EB2D-8E09-43B9-8ECA-45B67458BE98} " << bin << "/HalbrinClient multiple\n"
      << (options_.portHelper
              ? "ZindleP.Application {84F0F7E5-84FA-4BD3-B6F7-26E9569FE34E} " + bin + "/Zindle multiple\n"
              : std::string());
  // Machine services' settings: the port's device and the folder of its configuration.
  // USB and RNDIS are both the driver extension's links; its settings here choose RNDIS (without
  // them USB is found by its device).
  const bool usb = options_.link != Link::serial, rndis = options_.link == Link::rndis;
  // ChooseLink gets a copy in the chain's folder, so the settings beside the programs stay
  // unchanged for other chains.
  if (rndis) {
    const std::string extension = folder_ + "/MorvKivoSetup32.ini";
    std::error_code ec;
    fs::copy_file(bin + "/MorvKivoSetup32.ini", extension, ec);
    if (ec || !usb::ChooseLink(2, extension)) {
      *error = "cannot write the driver extension's settings " + extension;
      return false;
    }
  }
  // For a serial link COM3 is the path that StartSim gives the simulator with --link; the two must
  // stay the same.
  std::ofstream(folder_ + "/ports.ini") << "[Ports]\nCOM3=" << (usb ? "/dev/null" : folder_ + "/line") << "\n";
  std::ofstream(folder_ + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << bin
                                           << "/config.xml\n";
  // A given option wins. Otherwise USB and RNDIS both mean brand S and MachinePort USB, and serial
  // means L and Serial.
  const std::string brand = !options_.brand.empty() ? options_.brand : usb ? "S" : "L";
  std::ofstream(folder_ + "/508conf.xml") << "<?xml version=\"1.0\"?>\n<Config Brand=\"" << brand << "\" MachinePort=\""
                                          << (!options_.machinePort.empty() ? options_.machinePort : usb ? "USB" : "Serial")
                                          << "\" COMPort=\"COM3\" TCPIP=\"" << port_
                                          << "\"/>\n";

  // Started before the others so that it is there for their first records; its output file is what
  // Records reads.
  if (options_.logViewer) {
    const std::string out = folder_ + "/records.log";
    if (!viewer_.Start(bin + "/logview", {}, env_, folder_, out)) {
      *error = "cannot start logview";
      return false;
    }
    // The wait also ends when the viewer does, so a failed start is reported at once instead of at
    // the limit. The file is then read again to tell the two apart.
    WaitUntil([&] { return ReadFile(out).find("ready\n") != std::string::npos || viewer_.Ended(); }, kStartLimitMs);
    if (ReadFile(out).find("ready\n") == std::string::npos) {
      *error = "the log viewer did not start (" + viewer_.State() + "); its output:\n" + ReadFile(out);
      return false;
    }
  }

  // The simulator has to be up before the bridge starts. With startBridge off, the test calls
  // StartBridge when it is ready.
  return StartSim(error) && (!options_.startBridge || StartBridge(error));
}

// Points one class at another program and leaves its id and use as they were. Returns false when
// progId is not in the table, though the table is then rewritten with the same lines.
bool Chain::NameProgram(const std::string& progId, const std::string& program) {
  std::istringstream in(ReadFile(ClassTablePath()));
  std::string table, line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, clsid, exe, use;
    // A line without all four fields is copied as it is.
    if (fields >> id >> clsid >> exe >> use && id == progId) {
      line = id + " " + clsid + " " + program + " " + use;
      found = true;
    }
    table += line + "\n";
  }
  // Written whole under another name, then renamed: a program reading it meanwhile sees one or
  // the other.
  const std::string part = ClassTablePath() + ".part";
  std::ofstream(part, std::ios::trunc) << table;
  return std::rename(part.c_str(), ClassTablePath().c_str()) == 0 && found;
}

bool Chain::StartSim(std::string* error) {
  const bool usb = options_.link != Link::serial, rndis = options_.link == Link::rndis;
  std::vector<std::string> args{rndis ? "--rndis" : usb ? "--usb" : "--serial", "--tick-ms", std::to_string(options_.tickMs),
                                "--log", folder_ + "/sim.log", "--control", folder_ + "/sim.control"};
  if (options_.simRecord) args.insert(args.end(), {"--record", folder_ + "/sim-record.xml"});
  if (!usb) args.insert(args.end(), {"--link", folder_ + "/line"});
  args.insert(args.end(), options_.simArgs.begin(), options_.simArgs.end());
  // Its output is appended to what a copier-sim before it wrote: its first line comes after that.
  const std::string simOut = folder_ + "/sim.out";
  if (!sim_.Start(std::string(COPIER_BIN_DIR) + "/copier-sim", args, env_, folder_, simOut)) {
    *error = "cannot start copier-sim";
    return false;
  }
  // The first whole line of output is the sign of a start, and the control socket must exist too
  // because Sim talks through it. On a restart both would be found at once if KillSim had not
  // moved the old ones away.
  WaitUntil([&] { return ReadFile(simOut).find('\n') != std::string::npos || sim_.Ended(); }, kStartLimitMs);
  if (ReadFile(simOut).find('\n') == std::string::npos || !fs::exists(folder_ + "/sim.control")) {
    *error = "copier-sim did not start (" + sim_.State() + "); its output:\n" + ReadFile(simOut);
    return false;
  }
  return true;
}

// Ends the simulator abruptly, with no chance to clean up, so what it leaves behind is cleared
// here before StartSim can run again.
bool Chain::KillSim(std::string* error) {
  if (!sim_.Running()) {
    *error = "copier-sim does not run";
    return false;
  }
  // Its terminal's number is free once it has gone and may soon be another copier-sim's: the link to
  // it goes first, so that machine services trying again meanwhile finds no line rather than that one.
  std::error_code ec;
  if (options_.link == Link::serial) fs::remove(folder_ + "/line", ec);
  ::kill(sim_.Pid(), SIGKILL);
  if (sim_.Wait(30000) < 0) {
    *error = "copier-sim did not end";
    return false;
  }
  // The control socket it leaves is no sign of the new one's start.
  fs::remove(folder_ + "/sim.control", ec);
  // Keeps the old files for Logs and gives the next simulator an empty sim.out. Errors are ignored
  // since the record exists only when asked for. A second restart overwrites the first one's
  // files.
  for (const char* file : {"/sim.log", "/sim.out", "/sim-record.xml"}) fs::rename(folder_ + file, folder_ + file + ".before", ec);
  return true;
}

bool Chain::RestartSim(std::string* error) { return KillSim(error) && StartSim(error); }

bool Chain::StartBridge(std::string* error) {
  // The bridge listens on a port it takes itself and names it in a file.
  const std::string portFile = folder_ + "/ui-port";
  std::error_code ec;
  // A file left by an earlier bridge would be taken for this one's port.
  fs::remove(portFile, ec);
  std::vector<std::string> env = env_;
  env.push_back("HALBRIN_UI_PORT_FILE=" + portFile);
  env.insert(env.end(), options_.bridgeEnv.begin(), options_.bridgeEnv.end());
  const std::string program = std::string(COPIER_BIN_DIR) + "/HalbrinClient";
  // A limit is set by the shell, which then becomes the bridge (the same process).
  const bool limited = options_.descriptorLimit > 0;
  std::vector<std::string> args;
  // The word after the script becomes $0, so the program's path needs no quoting. A limit of 64
  // runs: ulimit -n 64 && exec "$0". If the limit cannot be set, the shell ends and the wait below
  // sees it.
  if (limited) args = {"-c", "ulimit -n " + std::to_string(options_.descriptorLimit) + " && exec \"$0\"", program};
  if (!bridge_.Start(limited ? "/bin/sh" : program, args, env, folder_, folder_ + "/bridge.out")) {
    *error = "cannot start HalbrinClient";
    return false;
  }
  int port = 0;
  // atoi gives 0 for an empty text, so the wait goes on until the bridge has written a number or
  // has ended.
  WaitUntil([&] { return (port = std::atoi(ReadFile(portFile).c_str())) > 0 || bridge_.Ended(); }, kStartLimitMs);
  if (port <= 0) {
    *error = "HalbrinClient named no UI port (" + bridge_.State() + "); its output:\n" + ReadFile(folder_ + "/bridge.out");
    return false;
  }
  port_ = port;
  return true;
}

// Returns the exit code of a further bridge, or -1 if it did not start or still runs at the limit.
// It is kept so that Stop can end it. It gets env_ without the port file's name, so the first
// bridge's ui-port is not overwritten.
int Chain::StartBridgeAgain(int limitMs) {
  auto again = std::make_unique<Program>();
  if (!again->Start(std::string(COPIER_BIN_DIR) + "/HalbrinClient", {}, env_, folder_, folder_ + "/bridge-again.out"))
    return -1;
  const int code = again->Wait(limitMs);
  extraBridges_.push_back(std::move(again));
  return code;
}

// The reference stays good when more clients are added: the vector holds pointers, so only those
// move. The client belongs to the chain.
TestProcess& Chain::Client(const std::vector<std::string>& steps, int timeoutMs) {
  std::vector<std::string> args{"--port", std::to_string(port_), "--timeout", std::to_string(win::TestLimit(timeoutMs))};
  args.insert(args.end(), steps.begin(), steps.end());
  clients_.push_back(std::make_unique<TestProcess>());
  clients_.back()->Start(std::string(COPIER_BIN_DIR) + "/bridge-client", args, env_, folder_);
  return *clients_.back();
}

// An empty string means the command got no answer within the limit or could not be sent.
std::string Chain::Sim(const std::string& command) {
  std::string answer;
  return sim::SendControl(folder_ + "/sim.control", command, &answer, win::TestLimit(60000)) ? answer : std::string();
}

// Each chain has its own runtime folder and its programs inherit the variable, so chains running
// side by side do not see each other's processes.
std::vector<RunProcess> ProcessesOf(const std::string& runtimeFolder) {
  return ProcessesWith("XDG_RUNTIME_DIR=" + runtimeFolder);
}

std::vector<pid_t> Chain::Alive(const std::string& program) const {
  std::vector<pid_t> pids;
  // Before Start and after Stop there is no folder to search by.
  if (folder_.empty()) return pids;
  for (const RunProcess& p : ProcessesOf(RuntimeFolder())) {
    if (p.program == program) pids.push_back(p.pid);
  }
  return pids;
}

// Makes the loss of the link arrive behind an answer: the router is stopped, the answer to call is
// left waiting for it, the link goes down, and only then does the router run on and meet both.
// Returns an empty string on success, otherwise the reason. Exactly one router must be running.
std::string Chain::LoseLinkBehindAnswer(const std::string& call, int limitMs) {
  const std::vector<pid_t> router = Alive("TarnelClientLib");
  if (router.size() != 1 || ::kill(router[0], SIGSTOP) != 0) return "the router could not be stopped";
  // Machine services' record of each loss of the link (also of the one at its start).
  const auto losses = [&] { return Count(Records(), "delete m_pMachineConfig - comm loss"); };
  // An answer taken from the link: its text may wait behind another (a notification) that the
  // stopped router does not take, so it is found sent on or taken, whichever is recorded. With the
  // router stopped, the call is the only one of its clients still waiting for the copier: a result
  // machine services records after it took the call is the call's (one recorded before, of a call
  // before it, may reach the log after the router was stopped).
  const auto taken = [&] {
    const std::string records = Records();
    std::size_t at = std::string::npos;
    // Leaves at the end of the last ClientLib record that names the call, so a result of an
    // earlier, equal call is not taken for this one. A call that is not found gives npos, which is
    // never below end.
    for (std::size_t from = 0; (from = records.find("In from ClientLib", from)) != std::string::npos; ++from) {
      const std::size_t end = std::min(records.find('\n', from), records.size());
      if (records.find(call, from) < end) at = end;
    }
    return at != std::string::npos &&
           (records.find("TMU_RESULTS_IN_FROM_STACK : out to CLibConn", at) != std::string::npos ||
            RecordWith(records.substr(at), "Out to ClientLib", call));
  };
  // A failure is noted here rather than returned at once, so that the router is always let go
  // again. While stopped it would leave a SIGTERM pending, and Stop would have to kill it.
  std::string why;
  // Counted just before the link goes down, since the start records a loss as well: with 1 already
  // there, the wait needs 2.
  std::size_t before = 0;
  if (!WaitUntil(taken, limitMs))
    why = "machine services did not send the answer to " + call + " on";
  else if (before = losses(), Sim("link down") != "ok")
    why = "copier-sim refused link down";
  else if (!WaitUntil([&] { return losses() > before; }, limitMs))
    why = "machine services did not find the link lost";
  ::kill(router[0], SIGCONT);
  return why;
}

// Both parts must be in the same line, in either order; a last line without a line break counts
// too.
bool RecordWith(const std::string& records, const std::string& a, const std::string& b) {
  size_t start = 0;
  while (start < records.size()) {
    const size_t end = std::min(records.find('\n', start), records.size());
    const std::string line = records.substr(start, end - start);
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

bool Chain::WaitAllGone(int limitMs) const {
  return WaitUntil(
      [&] {
        for (const char* p : kPrograms) {
          if (!Alive(p).empty()) return false;
        }
        return true;
      },
      limitMs);
}

std::string Chain::SimRecord() const { return ReadFile(folder_ + "/sim-record.xml"); }

std::string Chain::Records() const { return ReadFile(folder_ + "/records.log"); }

std::string Chain::Digest() const {
  // Only the last 80 records are kept, and a record of 1000 characters is cut to its first 400
  // plus a mark, so that a failure message stays readable.
  constexpr size_t kRecords = 80, kLine = 400;
  std::deque<std::string> lines;
  std::istringstream in(Records());
  for (std::string line; std::getline(in, line);) {
    if (line.size() > kLine) line = line.substr(0, kLine) + " ...";
    lines.push_back(std::move(line));
    if (lines.size() > kRecords) lines.pop_front();
  }
  std::string all = "==== the chain's folder" + std::string(keep ? " (kept)" : "") + ": " + folder_ + " ====\n";
  all += "==== the last " + std::to_string(lines.size()) + " log records ====\n";
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

std::string Chain::Logs() const {
  std::string all;
  auto add = [&](const std::string& title, const std::string& text) {
    all += "==== " + title + " ====\n" + text;
    // Puts the next heading on a line of its own when a text ends without a line break.
    if (!text.empty() && text.back() != '\n') all += "\n";
  };
  add("log records (bridge, router, machine services)", Records());
  // These files exist only after KillSim has run.
  if (fs::exists(folder_ + "/sim.log.before")) {
    add("copier-sim log before its restart", ReadFile(folder_ + "/sim.log.before"));
    add("copier-sim output before its restart", ReadFile(folder_ + "/sim.out.before"));
    add("copier-sim record before its restart", ReadFile(folder_ + "/sim-record.xml.before"));
  }
  add("copier-sim log", ReadFile(folder_ + "/sim.log"));
  add("copier-sim output", ReadFile(folder_ + "/sim.out"));
  add("HalbrinClient output", ReadFile(folder_ + "/bridge.out"));
  for (size_t i = 0; i < clients_.size(); ++i) add("bridge-client " + std::to_string(i + 1), clients_[i]->Output());
  add("copier-sim record", SimRecord());
  return all;
}

// Goes from the clients inwards, with the log viewer last so that it is still there for records of
// the shutdown. The destructor calls this again after a test's own call: the folder's name is
// empty by then, so Alive finds nothing and nothing is removed.
void Chain::Stop() {
  for (auto& c : clients_) c->Stop();
  bridge_.Stop();
  for (auto& b : extraBridges_) b->Stop();
  // The router and machine services were started by the bridge: ended by their ids.
  for (int round = 0; round < 2; ++round) {
    for (const char* p : kPrograms) {
      // SIGTERM in the first round, SIGKILL in the second for those left ten seconds later; the
      // ids are looked up afresh each time.
      for (pid_t pid : Alive(p)) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
    }
    if (WaitAllGone(10000)) break;
  }
  sim_.Stop();
  viewer_.Stop();
  if (!keep && !folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  folder_.clear();
}

// ---------------------------------------------------------------------------------------------

bool ReadSimJob(const std::string& answer, SimJob* job) {
  char tray[16] = "";
  // The first five numbers are required, the reason and tray are not: "ok 7 2 1 3 5" is job 7 in
  // state 2 with 3 made of 5 requested, an empty tray and the reason as it was. The width of 15
  // leaves room for the closing zero.
  const int read = std::sscanf(answer.c_str(), "ok %d %d %d %d %d %d %15s", &job->id, &job->state,
                               &job->processing, &job->made, &job->requested, &job->reason, tray);
  job->tray = tray;
  return read >= 5;
}

// Matches do not overlap: "aa" is found twice in "aaaa". The search moves on by the length of
// part, which must not be empty.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

UiSocket::~UiSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UiSocket::Connect(int port, int limitMs, int receiveBuffer) {
  return WaitUntil(
      [&] {
        // Each try takes a new socket, as one whose connect has failed cannot be relied on for
        // another.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, because TCP settles its window scaling in the handshake. With 0
        // the system's size stays.
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
      },
      limitMs);
}

bool UiSocket::Send(const std::vector<std::string>& words, int limitMs) {
  std::string bytes = BuildRequest(words);
  // The zero byte marks the end of a request.
  bytes.push_back('\0');
  return SendBytes(bytes, limitMs);
}

// Sends without blocking, so a peer that stops reading cannot hold the test past the limit, and
// without SIGPIPE, so a closed connection comes back as an error. If 4000 of 10000 bytes are
// taken, the next try starts at byte 4000. After a false return, part of the bytes may have gone
// out.
bool UiSocket::SendBytes(const std::string& bytes, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(limitMs));
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Only these two errors mean the peer has gone; others fail the call but leave closed_ as it
      // was.
      closed_ = closed_ || errno == EPIPE || errno == ECONNRESET;
      return false;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Counts in everything received since the connection was made, not just during this call. To wait
// for one more of a text already seen twice, ask for 3.
bool UiSocket::WaitCount(const std::string& part, std::size_t count, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(limitMs));
  for (;;) {
    // Tested before closed_, so text that came in ahead of the close still counts.
    if (Count(received_, part) >= count) return true;
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of at most 100 ms; a slice with no data, or an interrupted one, goes back to
    // check the limit.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // An orderly end (0) and an error are both taken as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool UiSocket::WaitClosed(int limitMs) {
  // Waits for a text that is not expected, so the wait ends by the close or the limit; what
  // arrives meanwhile is kept for later WaitCount calls.
  WaitCount("\x01never", 1, limitMs);
  return closed_;
}

}  // namespace chain
