// The table of rpcgen's routines on libtirpc, one row per device-API type (the generated
// rpcgen_table.c of the reference library).
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

using RpcgenProc = bool_t (*)(XDR*, void*);
extern "C" {
struct RpcgenEntry {
  const char* name;
  RpcgenProc proc;
  size_t size;
};
extern const RpcgenEntry kRpcgenTypes[];
extern const size_t kRpcgenTypeCount;
}
