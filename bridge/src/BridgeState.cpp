/*
 * Defines the atomics the bridge's threads share; until one is set, readers see false, zero or
 * null.
 */
#include "BridgeState.h"

std::atomic<bool> g_bSessionRunning{false};
std::atomic<int> g_nMachineConnectionState{0};
std::atomic<bool> g_bMachineConnectionRefused{false};
std::atomic<int> g_nMachineStatusChanges{0};
std::atomic<CCommPump*> g_pCommPump{nullptr};
std::atomic<int> g_nMachineType{0};
std::atomic<ISessionApp*> g_pSessionApp{nullptr};
