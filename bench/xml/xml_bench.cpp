// A single-path query and an insert by the envelope scanner, and a full parse of the same text,
// on envelopes of about 4 KB and 64 KB. The queried element is the last one, so the scan covers
// the whole text. And the load of a 10 MB string table.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "platform/xml.h"
#include "xmlutil/KivoErrorMgr.h"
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

// A string table of about 10 MB whose one entry holds a large text, as the programs load it
// (the file through config.xml's API path, then the document as text), beside libxml2's own parse
// of the same file.
class StringTableFile {
 public:
  StringTableFile() {
    char tmpl[] = "/tmp/xmlbenchXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/Support");
    std::string table = "<MasterStrings>\n";
    for (int i = 1; i < 100; ++i) {
      char entry[128];
      std::snprintf(entry, sizeof entry, "<ID%04d><String>Message %d</String></ID%04d>\n", i, i, i);
      table += entry;
    }
    table += "<ID0100><String>" + std::string(9900000, 'x') + "</String></ID0100>\n</MasterStrings>\n";
    size_ = table.size();
    std::ofstream(path(), std::ios::binary) << table;
    std::ofstream(dir_ + "/config.xml") << "<config><PathSettings><APIPath>" << dir_
                                        << "</APIPath></PathSettings></config>\n";
    std::ofstream(dir_ + "/registry.ini")
        << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << dir_ << "/config.xml\n";
    win::SetRegistryFile(dir_ + "/registry.ini");
  }
  ~StringTableFile() {
    win::SetRegistryFile("");
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/Support/MasterStrings.xml"; }
  std::size_t size() const { return size_; }

 private:
  std::string dir_;
  std::size_t size_ = 0;
};

void BM_StringTableLoad(benchmark::State& state) {
  StringTableFile file;
  for (auto _ : state) {
    CKivoXMLDataFile table("MasterStrings.xml");
    Bstr text = table.GetXml();
    if (!text || text->size() < 9900000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_StringTableLibxml2Parse(benchmark::State& state) {
  StringTableFile file;
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadFile(file.path().c_str(), nullptr, XML_PARSE_NONET);
    if (doc == nullptr) state.SkipWithError("parse failed");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

}  // namespace

BENCHMARK(BM_StringTableLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringTableLibxml2Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScannerQuery)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_ScannerInsert)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_FullParse)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_DocumentQuery)->Arg(4 << 10)->Arg(64 << 10);

BENCHMARK_MAIN();
