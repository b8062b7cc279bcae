// Text -> XDR conversion of machine services (validation against the cached schema and the
// schema-driven encoding) for three requests, against the reference of the same run: the XML
// parse of the same text plus the codec's own encoding of the value. Goal: at most 3x.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "RequestRender.h"
#include "XdrTestSupport.h"
#include "apixdr/XdrTables.h"
#include "platform/xml.h"
#include "service/CallData.h"

namespace {

using namespace apixdr;
using namespace request_render;

struct Case {
  std::string text;
  const XdrTypeInfo* type = nullptr;
  void* value = nullptr;
  size_t bytes = 0;
};

// A value of the call's request type, written as its request: of the first seeds, the one with
// the longest encoding that fits the encoder's buffer.
Case MakeCase(const std::string& call) {
  static bool loaded = CCallCatalogue::Process().Load(std::string(COPIER_BIN_DIR) + "/Support/CallData.csv", nullptr);
  (void)loaded;
  devlink::CallRow row;
  Case c;
  if (!CCallCatalogue::Process().FindByName(call, &row)) return c;
  c.type = XdrFindType(row.requestType.c_str());
  for (unsigned seed = 1; seed < 200 && c.type != nullptr; ++seed) {
    std::mt19937 rng(seed);
    void* v = test::MakeValue(c.type, rng);
    test::Bytes bytes;
    if (test::Encode(c.type->proc, v, &bytes) && bytes.size() > c.bytes && bytes.size() <= kEncodeBufferSize) {
      if (c.value != nullptr) test::FreeValue(c.type, c.value);
      Rendered r = RenderValue(c.type, static_cast<const uint8_t*>(v));
      c.text = Request(call, "\t\t<kivoreq:ParameterList" + r.attrs + ">" + r.content + "</kivoreq:ParameterList>\r\n");
      c.value = v;
      c.bytes = bytes.size();
    } else {
      test::FreeValue(c.type, v);
    }
  }
  return c;
}

void BM_Convert(benchmark::State& state, const char* call) {
  Case c = MakeCase(call);
  if (c.value == nullptr) {
    state.SkipWithError("no value for the call");
    return;
  }
  CapturingHost host;
  CXmlRequest converter(&host, COPIER_BIN_DIR);
  Bstr first = c.text;
  converter.SendRequest(first);  // the schema goes into the cache
  for (auto _ : state) {
    Bstr request = c.text;
    converter.SendRequest(request);
    benchmark::DoNotOptimize(host.bytes.data());
  }
  if (host.bytes.size() != c.bytes) state.SkipWithError("the conversion does not give the codec's bytes");
  state.counters["bytes"] = double(c.bytes);
  state.counters["text"] = double(c.text.size());
  test::FreeValue(c.type, c.value);
}

void BM_Reference(benchmark::State& state, const char* call) {
  Case c = MakeCase(call);
  if (c.value == nullptr) {
    state.SkipWithError("no value for the call");
    return;
  }
  for (auto _ : state) {
    xml::Document doc = xml::Document::Create();
    benchmark::DoNotOptimize(doc.loadXML(c.text));
    test::Bytes bytes;
    test::Encode(c.type->proc, c.value, &bytes, 1024);
    benchmark::DoNotOptimize(bytes.data());
  }
  test::FreeValue(c.type, c.value);
}

BENCHMARK_CAPTURE(BM_Convert, SMServiceLOAValuesV1, "SMServiceLOAValuesV1");
BENCHMARK_CAPTURE(BM_Reference, SMServiceLOAValuesV1, "SMServiceLOAValuesV1");
BENCHMARK_CAPTURE(BM_Convert, CopyJobSOAValuesV1, "CopyJobSOAValuesV1");
BENCHMARK_CAPTURE(BM_Reference, CopyJobSOAValuesV1, "CopyJobSOAValuesV1");
BENCHMARK_CAPTURE(BM_Convert, MarkTrayLOAValuesV1, "MarkTrayLOAValuesV1");
BENCHMARK_CAPTURE(BM_Reference, MarkTrayLOAValuesV1, "MarkTrayLOAValuesV1");

}  // namespace

BENCHMARK_MAIN();
