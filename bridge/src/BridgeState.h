// Process-wide values shared by the bridge's threads.
#pragma once

#include <atomic>

class CCommPump;
class CSessionLink;

// The session runs: set when the session is started, cleared when its loop ends.
extern std::atomic<bool> g_bSessionRunning;
// Machine connection state: 0 at start, 1 disconnected, 2 connected.
extern std::atomic<int> g_nMachineConnectionState;
// The comm pump (null until the program made it).
extern std::atomic<CCommPump*> g_pCommPump;
// The machine type (1 to 8) chosen by the connection document; 0 before.
extern std::atomic<int> g_nMachineType;
