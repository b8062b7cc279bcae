// Encode and decode (each with the XML rendering the frame does as it goes) of a copy job's
// set-attributes request of three sizes and of a large tray reply, beside rpcgen's routines on libtirpc for the
// same bytes.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RpcgenTable.h"
#include "apixdr/XdrCodecs.h"
#include "apixdr/XdrTables.h"
#include "apixdr/XdrTypes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes EncodeOurs(XdrProc proc, void* v) {
  Bytes buf(65535);
  XdrStream s;
  s.Reset(XdrStream::kEncode, buf.data(), 65535);
  if (!proc(&s, v)) std::abort();
  buf.resize(s.m_nBytesDone);
  return buf;
}

// CopyJobSOAParameters with n job attributes (12 wire bytes each), cycling through ten kinds.
Bytes CopyJobRequest(size_t n) {
  std::vector<apixdr::CopyJobAVP> avps(n);
  const struct {
    uint32_t id;
    int32_t value;
  } attrs[10] = {{50, 3}, {16, 1}, {35, 0}, {37, 1}, {80, 1},
                 {638, 2}, {652, 0}, {653, 2}, {641, 1}, {89, 0}};
  for (size_t i = 0; i < n; ++i) {
    const auto& a = attrs[i % 10];
    avps[i].id = a.id;
    avps[i].value.attribute = a.id;
    if (a.id == 50)
      avps[i].value.u.quantity = uint16_t(a.value);
    else
      std::memcpy(&avps[i].value.u, &a.value, 4);  // enumerations and booleans: 32-bit
  }
  char pin[] = "1234";
  apixdr::CopyJobSOAParameters p{};
  p.jobIdentifier = {4, 17};
  p.aValues = {uint16_t(n), avps.data()};
  p.validate = 1;
  p.pinNumber = pin;
  return EncodeOurs(XdrCopyJobSOAParameters, &p);
}

// Tray attributes of 10 trays, 10 attributes each: a MarkTrayAVPSeq of 100 entries.
Bytes TrayReply() {
  std::vector<apixdr::MarkTrayUnion> v(100);
  for (int t = 0; t < 10; ++t) {
    apixdr::MarkTrayUnion* a = &v[size_t(t) * 10];
    a[0].attribute = 110;
    a[0].u.trayId = {{1, uint16_t(t)}, uint16_t(t + 1)};
    a[1].attribute = 101;
    a[1].u.mediumSelection = {0, {2970, 2100}, 1, 80, 0};
    a[2].attribute = 125;
    a[2].u.mediumSize = {2970, 2100};
    a[3].attribute = 124;
    a[3].u.acceptableRange = {{1000, 1000}, {4320, 2970}};
    a[4].attribute = 121;
    a[4].u.trayState = 0;
    a[5].attribute = 120;
    a[5].u.trayEmpty = 0;
    a[6].attribute = 102;
    a[6].u.trayPriority = uint8_t(t);
    a[7].attribute = 184;
    a[7].u.trayPercentFull = 75;
    a[8].attribute = 63;
    a[8].u.mediumType = 0;
    a[9].attribute = 61;
    a[9].u.mediumColor = 1;
  }
  apixdr::MarkTrayAVPSeq seq{100, v.data()};
  return EncodeOurs(XdrMarkTrayAVPSeq, &seq);
}

struct Workload {
  const char* type;
  Bytes wire;
  XdrProc ours;
  const RpcgenEntry* theirs;
};

const RpcgenEntry* Rpcgen(const char* name) {
  for (size_t i = 0; i < kRpcgenTypeCount; ++i)
    if (std::strcmp(kRpcgenTypes[i].name, name) == 0) return &kRpcgenTypes[i];
  std::abort();
}

// A copy job's request of about 100 B, 2 KB and 16 KB (5, 165 and 1,365 attributes), and the
// tray reply.
const Workload& Get(int which) {
  static const Workload w[4] = {
      {"CopyJobSOAParameters 5", CopyJobRequest(5), XdrCopyJobSOAParameters, Rpcgen("CopyJobSOAParameters")},
      {"CopyJobSOAParameters 165", CopyJobRequest(165), XdrCopyJobSOAParameters,
       Rpcgen("CopyJobSOAParameters")},
      {"CopyJobSOAParameters 1365", CopyJobRequest(1365), XdrCopyJobSOAParameters,
       Rpcgen("CopyJobSOAParameters")},
      {"MarkTrayAVPSeq", TrayReply(), XdrMarkTrayAVPSeq, Rpcgen("MarkTrayAVPSeq")},
  };
  return w[which];
}

void* DecodeOurs(const Workload& w, XdrStream& s) {
  s.Reset(XdrStream::kDecode, const_cast<uint8_t*>(w.wire.data()), uint16_t(w.wire.size()));
  if (!w.ours(&s, nullptr)) std::abort();
  return s.m_pRootObject;
}

void FreeOurs(const Workload& w, XdrStream& s, void* v) {
  s.Reset(XdrStream::kFree, nullptr, 0);
  w.ours(&s, v);
  std::free(v);
}

void* DecodeTheirs(const Workload& w) {
  void* obj = std::calloc(1, w.theirs->size);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(w.wire.data())),
                u_int(w.wire.size()), XDR_DECODE);
  if (!w.theirs->proc(&x, obj)) std::abort();
  xdr_destroy(&x);
  return obj;
}

void FreeTheirs(const Workload& w, void* obj) {
  xdr_free(reinterpret_cast<xdrproc_t>(w.theirs->proc), static_cast<char*>(obj));
  std::free(obj);
}

// Decode (XML rendered as it goes) and free, as machine services does with a reply.
void BM_Decode_Ours(benchmark::State& state) {
  const Workload& w = Get(int(state.range(0)));
  for (auto _ : state) {
    XdrStream s;
    void* v = DecodeOurs(w, s);
    benchmark::DoNotOptimize(v);
    FreeOurs(w, s, v);
  }
  state.SetLabel(w.type);
  state.SetBytesProcessed(int64_t(state.iterations() * w.wire.size()));
}

void BM_Decode_Tirpc(benchmark::State& state) {
  const Workload& w = Get(int(state.range(0)));
  for (auto _ : state) {
    void* obj = DecodeTheirs(w);
    benchmark::DoNotOptimize(obj);
    FreeTheirs(w, obj);
  }
  state.SetLabel(w.type);
  state.SetBytesProcessed(int64_t(state.iterations() * w.wire.size()));
}

// Encode (XML rendered as it goes) into a fresh stream, as machine services does with a request.
void BM_Encode_Ours(benchmark::State& state) {
  const Workload& w = Get(int(state.range(0)));
  XdrStream d;
  void* v = DecodeOurs(w, d);
  Bytes buf(65535);
  for (auto _ : state) {
    XdrStream s;
    s.Reset(XdrStream::kEncode, buf.data(), 65535);
    if (!w.ours(&s, v)) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  FreeOurs(w, d, v);
  state.SetLabel(w.type);
  state.SetBytesProcessed(int64_t(state.iterations() * w.wire.size()));
}

void BM_Encode_Tirpc(benchmark::State& state) {
  const Workload& w = Get(int(state.range(0)));
  void* obj = DecodeTheirs(w);
  std::vector<char> buf(65535);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
    if (!w.theirs->proc(&x, obj) || xdr_getpos(&x) != w.wire.size()) std::abort();
    xdr_destroy(&x);
    benchmark::DoNotOptimize(buf.data());
  }
  FreeTheirs(w, obj);
  state.SetLabel(w.type);
  state.SetBytesProcessed(int64_t(state.iterations() * w.wire.size()));
}

}  // namespace

BENCHMARK(BM_Encode_Ours)->DenseRange(0, 3);
BENCHMARK(BM_Encode_Tirpc)->DenseRange(0, 3);
BENCHMARK(BM_Decode_Ours)->DenseRange(0, 3);
BENCHMARK(BM_Decode_Tirpc)->DenseRange(0, 3);

BENCHMARK_MAIN();
