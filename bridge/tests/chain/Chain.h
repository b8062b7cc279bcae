// The whole chain as processes, for process tests and benchmarks: copier-sim on the serial (or
// USB) link, and the bridge HalbrinClient, which starts the router, which starts machine
// services, all in a private folder with its own runtime folder, class table, settings, UI port
// and 508conf.xml. bridge-client is the UI side. Every process's log is collected in the folder.
//
//   chain::Chain c;                       // or Chain({.link = chain::Link::usb, .simArgs = {...}})
//   ASSERT_TRUE(c.Start(&error)) << error;  // copier-sim, the log viewer and the bridge
//   TestProcess& ui = c.Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
//   EXPECT_EQ(ui.Wait(), 0) << ui.Output();
//   c.Sim("link down");                   // copier-sim's control channel
#pragma once

#include <sys/types.h>

#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace chain {

// RNDIS needs raw sockets: a test program on it moves into a network namespace of its own first
// (drvext/tests/private_network.h).
enum class Link { serial, usb, rndis };

struct Options {
  Link link = Link::serial;
  std::vector<std::string> simArgs = {};  // more copier-sim arguments: --scenario, --faults, --baud ...
  int tickMs = 50;                   // the copier's step
  bool simRecord = true;             // copier-sim keeps its record of requests (SimRecord); it rewrites
                                     // the record file on every request
  bool startBridge = true;           // false: Start prepares everything but the bridge
  bool logViewer = true;             // collect the log records of the bridge, router and machine services
  std::string brand = {};            // 508conf.xml's Brand; empty: "L" on serial, "S" on USB and RNDIS
  std::string machinePort = {};      // 508conf.xml's MachinePort; empty: "Serial" on serial, else "USB"
  bool deepRuntimeFolder = false;    // a runtime folder whose path is longer than a socket's can be
  std::vector<std::string> bridgeEnv = {};  // more of the bridge's environment: "HALBRIN_UI_WAIT_MS=5000"
  int descriptorLimit = 0;           // > 0: the bridge (and what it starts) may open no more descriptors
  bool portHelper = false;           // the class table names the port helper (Zindle) too
};

// How long a program of the chain may take to be ready (to print its first line, name its port):
// a guard against a hang only, long enough for a machine loaded far beyond its cores.
constexpr int kStartLimitMs = 180000;

// A program started by the chain, its standard output and error going to a file.
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { Stop(); }
  bool Start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd, const std::string& outputFile);
  // The exit code, or -1 when it did not end within the limit.
  int Wait(int limitMs);
  // True once the program has ended, its exit code (128 + the signal) in `code`. A child that
  // ended stays a zombie until reaped, and kill(pid, 0) still finds it: this reaps it.
  bool Ended(int* code = nullptr);
  // For a failure's message: "ended with exit status N", "still running" or "not started".
  std::string State();
  void Stop();  // SIGTERM, then SIGKILL
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

class Chain {
 public:
  explicit Chain(Options options = {});
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Makes the folder, starts the log viewer and copier-sim, writes the settings and starts the
  // bridge (unless told not to); false with the reason.
  bool Start(std::string* error);
  bool StartBridge(std::string* error);
  // Starts another HalbrinClient as a user would (a second start); its exit code after the limit.
  int StartBridgeAgain(int limitMs = 60000);

  // bridge-client with these steps on the chain's UI port; it lives as long as the chain.
  TestProcess& Client(const std::vector<std::string>& steps, int timeoutMs = 120000);
  // One copier-sim control command; its answer line ("" when the channel did not answer).
  std::string Sim(const std::string& command);
  // The copier switched off and on: copier-sim killed and started again on the same link, with
  // none of its jobs or the PC's registrations. Its first run's log, output and record are kept
  // beside the new ones (".before"). False with the reason when it did not start again.
  bool RestartSim(std::string* error);
  // The same in two steps, for a copier left off a while: killed (its files moved aside), then a
  // new copier-sim started.
  bool KillSim(std::string* error);
  bool StartSim(std::string* error);

  // The link lost right after the copier answered the call, before the bridge has the answer:
  // the router is held stopped while machine services sends the answer on, the link taken down,
  // and the router let go once machine services has found the link lost. "" when so, else why not.
  std::string LoseLinkBehindAnswer(const std::string& call, int limitMs);

  // The bridge's end: its exit code, or -1 when it did not end within the limit.
  int WaitBridge(int limitMs = 120000) { return bridge_.Wait(limitMs); }
  pid_t BridgePid() const { return bridge_.Pid(); }
  // True once the bridge has ended (reaped: its pid is no longer its own), with its exit code.
  bool BridgeEnded(int* code = nullptr) { return bridge_.Ended(code); }
  pid_t SimPid() const { return sim_.Pid(); }
  pid_t ViewerPid() const { return viewer_.Pid(); }
  // The chain's processes still alive (bridge, router, machine services, port helper), by
  // program name.
  std::vector<pid_t> Alive(const std::string& program) const;
  // True once none of the chain's programs runs any more (or false after the limit).
  bool WaitAllGone(int limitMs = 120000) const;

  // The chain's class table, and its line for a class (by ProgID) rewritten to name another
  // program; false when the table has no line for it.
  std::string ClassTablePath() const { return folder_ + "/classes.tab"; }
  bool NameProgram(const std::string& progId, const std::string& program);

  const std::string& Folder() const { return folder_; }
  const std::string& RuntimeFolder() const { return runtime_; }
  // The UI port: the one the bridge took once StartBridge has returned, else 508conf.xml's
  // (which Tolvi reads, and the bridge it starts).
  int Port() const { return port_; }
  const std::vector<std::string>& Environment() const { return env_; }
  // copier-sim's record of requests received (XML); empty when simRecord is off.
  std::string SimRecord() const;
  // The log records of the bridge, router and machine services (the log viewer's lines).
  std::string Records() const;
  // Every log and output of the chain, each headed by its name: what a failing test prints.
  std::string Logs() const;
  // What a failing test prints first, so that a runner that keeps only the head of a long output
  // still shows it: where the folder is kept, and the last log records, each cut to one line.
  std::string Digest() const;

  // Ends every process of the chain (also those the bridge started) and removes the folder,
  // unless `keep` was set (or CHAIN_KEEP is in the environment).
  void Stop();
  bool keep;

 private:
  Options options_;
  std::string folder_, runtime_;
  int port_ = 0;
  std::vector<std::string> env_;

  Program viewer_, sim_, bridge_;
  std::vector<std::unique_ptr<TestProcess>> clients_;
  std::vector<std::unique_ptr<Program>> extraBridges_;
};

// The UI side of a session on a plain socket, for tests and benchmarks that need the bytes
// themselves or a UI that stops reading: requests out, everything received kept.
class UiSocket {
 public:
  UiSocket() = default;
  UiSocket(const UiSocket&) = delete;
  UiSocket& operator=(const UiSocket&) = delete;
  ~UiSocket();
  // Connects to the loopback port, trying again until the limit. receiveBuffer > 0 sets the
  // socket's receive buffer first (a small one makes a UI that stops reading fill up early).
  bool Connect(int port, int limitMs, int receiveBuffer = 0);
  // One request (bridge-client's words: "Ping", "raw <text>" ...), NUL-ended. False when the
  // bytes could not all be handed to the socket within the limit, or the bridge closed it.
  bool Send(const std::vector<std::string>& words, int limitMs = 60000);
  bool SendBytes(const std::string& bytes, int limitMs = 60000);
  // Reads until the text received holds `part` `count` times.
  bool WaitCount(const std::string& part, std::size_t count, int limitMs);
  // Reads whatever arrives within the time.
  void Drain(int ms) { WaitCount("\x01never", 1, ms); }
  // Reads until the bridge closes the connection.
  bool WaitClosed(int limitMs);
  const std::string& Received() const { return received_; }
  // True once a read or a send found the connection closed by the bridge.
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// Occurrences of `part` in `text`.
std::size_t Count(const std::string& text, const std::string& part);
// A log record (one line of the log viewer's) that holds both texts.
bool RecordWith(const std::string& records, const std::string& a, const std::string& b);

// copier-sim's "job state" answer ("ok ID STATE PROCESSING MADE REQUESTED REASON TRAY", "ok none"
// before the first job) read into its numbers; false for "ok none" or an answer that cannot be
// read.
struct SimJob {
  int id = 0, state = 0, processing = 0, made = 0, requested = 0;
  int reason = -1;   // the completion reason once completed (0 normal, 3 deleted)
  std::string tray;  // "MODULE.TRAY" of its last copy, "-" before its first
  bool Marking() const { return state == 3 && processing == 1 && made > 0 && made < requested; }
  bool Ended() const { return state == 7 || state == 10; }  // completed, cancelled
};
bool ReadSimJob(const std::string& answer, SimJob* job);

// A live process of a run: its id, its parent's and its program's file name.
using RunProcess = LiveProcess;
// Every live process (zombies left out) whose environment names this runtime folder.
std::vector<RunProcess> ProcessesOf(const std::string& runtimeFolder);


// Polls `done` every 20 ms until it holds (true) or the limit passes (false).
bool WaitUntil(const std::function<bool()>& done, int limitMs = 60000);

// A free TCP port on the loopback address for a program to listen on, that no other process takes
// first: out of the system's ephemeral range, and reserved by a lock in /tmp/copier-ports held
// until this process ends (other chains pass it by).
int FreePort();
std::string ReadFile(const std::string& path);

}  // namespace chain
