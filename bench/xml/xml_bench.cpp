// A single-path query and an insert by the envelope scanner, and a full parse of the same text,
// on envelopes of about 4 KB and 64 KB. The queried element is the last one, so the scan covers
// the whole text.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "platform/xml.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

std::string Envelope(std::size_t size) {
  std::string params;
  for (int i = 0; params.size() + 400 < size; ++i)
    params += "\t\t\t<value><attribute>" + std::to_string(i) +
              "</attribute><setting kind=\"plain\">some text &amp; more</setting></value>\n";
  params += "\t\t\t<last>42</last>\n";
  Bstr env = NewTarnelDoc();
  AddRequest(env, "CopyCreateJobV1");
  AddRequestParams(env, params, true);
  AddLvl1Info(env, 0x1234, 7);
  return *env;
}

constexpr const char* kQuery = "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/last/";

void BM_ScannerQuery(benchmark::State& state) {
  const Bstr env = Envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bstr v = GetXmlPath(env, kQuery);
    if (v != "42") state.SkipWithError("query failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env->size()));
  state.counters["bytes"] = static_cast<double>(env->size());
}

void BM_ScannerInsert(benchmark::State& state) {
  const Bstr env = Envelope(static_cast<std::size_t>(state.range(0)));
  const Bstr add = std::string("\t<TarnelClientLibInfo><MachId>00000001</MachId></TarnelClientLibInfo>\n");
  for (auto _ : state) {
    Bstr v = InsertXmlAtPath(env, add, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/$");
    if (!v) state.SkipWithError("insert failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env->size()));
}

void BM_FullParse(benchmark::State& state) {
  const std::string env = Envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(env.data(), static_cast<int>(env.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    if (doc == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env.size()));
}

void BM_DocumentQuery(benchmark::State& state) {
  const std::string env = Envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = xml::Document::Create();
    doc.loadXML(env);
    doc.setProperty("SelectionNamespaces", "xmlns:kivoreq='CopyCreateJobV1.xsd'");
    auto n = doc.selectSingleNode("/TarnelDoc/TarnelRequest/kivoreq:ParameterList/last");
    if (!n || n.text() != "42") state.SkipWithError("query failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env.size()));
}

}  // namespace

BENCHMARK(BM_ScannerQuery)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_ScannerInsert)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_FullParse)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_DocumentQuery)->Arg(4 << 10)->Arg(64 << 10);

BENCHMARK_MAIN();
