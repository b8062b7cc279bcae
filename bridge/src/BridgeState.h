// Process-wide values shared by the bridge's threads.
#pragma once

#include <atomic>

#include <string>

class CCommPump;
class CConfig;

// What the session needs of the program around it.
class ISessionApp {
 public:
  virtual ~ISessionApp() = default;
  // Sends a machine message to the UI (declaration in front); false when it could not be sent.
  virtual bool SendToUi(const std::string& message) = 0;
  virtual void CloseMainWindow() = 0;
  virtual void SetConnectionTitle(bool connected) = 0;
  virtual const CConfig& Config() = 0;
  // The link to the copier was lost before the machine connection was ever made (the router
  // reports a machine's connection status only from its first connection document on).
  virtual void LinkLostBeforeConnection() {}
};

// The source owner of the bridge's own errors (a wait that ran out, the router gone).
constexpr const char* kBridgeErrorOwner = "HalbrinClient";
// The bridge's own numbers for a job it ends without the copier's word: the job did not reach
// the copier (its creation got no answer, or the copier has no such job after our wait ran out);
// the copier does not describe the job, so what became of it is not known.
constexpr int kJobNotReachedError = 9008;
constexpr int kJobUndescribedError = 9009;
// The copier holds the job unstarted and did not take its deletion: it may yet start it.
constexpr int kJobHeldUndeletedError = 9010;
// A job command refused: the copier's answers do not prove the job the session's (or no job of
// the session is followed), so nothing is done to it.
constexpr int kJobNotTheSessionsError = 9011;

// The session runs: set when the session is started, cleared when its loop ends.
extern std::atomic<bool> g_bSessionRunning;
// Machine connection state: 0 at start, 1 disconnected, 2 connected, kMachineLinkBack or
// kMachineChainSilent.
extern std::atomic<int> g_nMachineConnectionState;
// The link to the copier is back and machine services reads its configuration again: not ready
// until the connected status that follows.
constexpr int kMachineLinkBack = 3;
// The router cut this process off or refused it: a program of this PC that does not answer, the
// copier not heard lost.
constexpr int kMachineChainSilent = 4;
// Counts the machine connection's status changes; each is passed to the session with its number,
// so that one the session has already acted on (at its start) is not acted on again.
extern std::atomic<int> g_nMachineStatusChanges;
// Machine services refused the connection description: a session started since hears "not-responding".
extern std::atomic<bool> g_bMachineConnectionRefused;
// The comm pump (null until the program made it).
extern std::atomic<CCommPump*> g_pCommPump;
// The machine type (1 to 8) chosen by the connection document; 0 before.
extern std::atomic<int> g_nMachineType;
// The program around the session (null: the session sends nowhere).
extern std::atomic<ISessionApp*> g_pSessionApp;
