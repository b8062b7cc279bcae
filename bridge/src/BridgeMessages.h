// Thread messages between the bridge's threads. Text parameters are PostedText.h texts.
#pragma once

#include "platform/thread.h"

// To the comm pump.
constexpr win::UINT TMU_PUMP_TO_CLIENTLIB = 0xA00;    // envelope
constexpr win::UINT TMU_PUMP_TO_LVL2 = 0xA01;         // level-2 text
constexpr win::UINT TMU_PUMP_FROM_CLIENTLIB = 0xA02;  // router document
constexpr win::UINT TMU_PUMP_GET_CONNINFO = 0xA06;    // a GetConnInfoRequest owned by the poster
constexpr win::UINT TMU_PUMP_CLIENT_MSG = 0xA07;      // router client-channel text
constexpr win::UINT TMU_PUMP_RELINK = 0xA08;          // the router was gone: link to the running one
constexpr win::UINT TMU_PUMP_ROUTER_GONE = 0xA09;     // fail the requests the router held
constexpr win::UINT TMU_PUMP_CHECK_LINK = 0xA0A;      // is the router link still connected?

// To a worker drop.
constexpr win::UINT TMU_DROP_RUN_SEQUENCE = 0x601;
constexpr win::UINT TMU_DROP_MACHINE_MSG = 0x602;  // router answer or notification
constexpr win::UINT TMU_DROP_POSTED_MSG = 0x603;   // text from the run's owner
