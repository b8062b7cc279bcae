// The configuration reading against the simulated copier's device role on the in-memory link:
// the order of the calls, the document it writes, the numbered tray section, failed steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "ConfigFixture.h"
#include "LinkHarness.h"
#include "SimTestSupport.h"
#include "link/LinkSession.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "service/CfgSeq.h"
#include "sim/Device.h"
#include "sim/Machine.h"
#include "sim/Record.h"

namespace fs = std::filesystem;
using namespace devlink;
using namespace devlink::test;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MarkSeqOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started before the time-outs are shortened: a busy machine may start the thread late.
    loop = std::make_unique<LinkSession>(nullptr, 0);
    ASSERT_TRUE(loop->RunOnSession([] {}));
    win::SetTimeoutDivisorForTesting(20);
    settings_ = std::make_unique<fixture::SettingsFolder>();
    dir_ = settings_->dir;
    ASSERT_TRUE(Codecs().IsLoaded()) << Codecs().Error();
    std::string error;
    ASSERT_TRUE(catalogue.Load(SIM_CATALOGUE, &error)) << error;
    machine = std::make_unique<sim::Machine>(sim::Scenario::Normal, MachineVariant());
    device = std::make_unique<sim::Device>(link.peer.transport, catalogue, *machine, record);
    ASSERT_TRUE(device->Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartPcRpc(link.pc.transport, catalogue, fromCopier));
  }
  void TearDown() override {
    if (seq) loop->RunOnSession([this] { seq->Abort(); });
    Rpc::Shutdown();
    RpcLayer::Process().SetHost(nullptr);
    loop.reset();
    seq.reset();
    device->Stop();
    link.pc.link.Session().Drain();
    link.peer.link.Session().Drain();
    win::SetTimeoutDivisorForTesting(1);
    settings_.reset();
  }

  void Make(bool newReading) {
    seq = std::make_unique<CMarkCfgSeq>(
        3, [this](std::function<void()> task) { return loop->PostToSession(std::move(task)); },
        [this](uintptr_t, bool ok) {
          std::lock_guard<std::mutex> l(lock);
          reports.push_back(ok);
        },
        2, newReading);
  }
  // Runs and waits for the run's report; the document's text after it.
  std::string Run(int32_t first, int32_t end, bool expected = true) {
    size_t before = Reports();
    bool started = false;
    loop->RunOnSession([&] {
      seq->SetClientId(18);
      seq->SetSwVersionXml("<value><aa>1</aa><bb>2</bb><xx>40</xx><yy>32</yy><zzz>7</zzz></value>\n");
      started = seq->Execute(first, end);
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(WaitFor([&] { return Reports() > before; }, 60000));
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(reports.back(), expected);
    std::string text;
    loop->RunOnSession([&] { text = seq->Document().GetXml(); });
    return text;
  }
  size_t Reports() {
    std::lock_guard<std::mutex> l(lock);
    return reports.size();
  }
  std::vector<std::string> Requests(const std::string& name) {
    std::vector<std::string> out;
    std::string all = record.Xml();
    for (size_t at = all.find("name=\"" + name + "\""); at != std::string::npos;
         at = all.find("name=\"" + name + "\"", at + 1)) {
      size_t end = all.find("</Request>", at);
      out.push_back(all.substr(at, end - at));
    }
    return out;
  }

  std::unique_ptr<fixture::SettingsFolder> settings_;
  std::string dir_;
  LinkPair link;
  sim::Catalogue catalogue;
  virtual sim::Variant MachineVariant() const { return sim::Variant::Standard; }

  std::unique_ptr<sim::Machine> machine;
  sim::Record record;
  std::unique_ptr<sim::Device> device;
  Collector fromCopier;
  std::unique_ptr<LinkSession> loop;
  std::unique_ptr<CMarkCfgSeq> seq;
  std::mutex lock;
  std::vector<bool> reports;
};

TEST_F(MarkSeqOnSim, RegistrationRunWritesTheVersionOnly) {
  Make(false);
  std::string text = Run(7, 7);
  const std::string golden =
      "<MachineConfig>\r\n\t<SoftwareVersion>\r\n"
      "<value><aa>1</aa><bb>2</bb><xx>40</xx><yy>32</yy><zzz>7</zzz></value>\n"
      "\t</SoftwareVersion>\r\n</MachineConfig>\r\n";
  EXPECT_EQ(text, golden);
  EXPECT_EQ(ReadFile(dir_ + "/Data/MachineConfig.xml"), golden);
  // The document went through a temporary file renamed into place: none is left beside it.
  for (const auto& entry : fs::directory_iterator(dir_ + "/Data")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "MachineConfig.xml" || name.rfind("MachineConfig.xml", 0) != 0) << name;
  }
  ASSERT_EQ(Requests("ENSRegForSrvObjAttChngEventV1").size(), 1u);
  // The events go to the session's own program under the PC side's name.
  std::string reg = Requests("ENSRegForSrvObjAttChngEventV1")[0];
  EXPECT_NE(reg.find("KIVO"), std::string::npos) << reg;
  EXPECT_NE(reg.find("<programNumber>536870965</programNumber>"), std::string::npos) << reg;
  EXPECT_TRUE(Requests("MarkTrayLOAValuesV1").empty());
}

TEST_F(MarkSeqOnSim, FullRunWritesSectionsInOrderAndNumbersTheTrays) {
  Make(false);
  std::string text = Run(1, 8);
  const char* sections[] = {"<SoftwareVersion>",    "<SMServiceLOAValues>",   "<Platforms>",
                            "<DCPlatformLOAValues>", "<Services>",             "<MarkServiceLOAValues>",
                            "<MarkModuleLOAValues>", "<MarkTrayLOAValues>",    "<trayInfo>"};
  size_t at = 0;
  for (const char* s : sections) {
    size_t found = text.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << "\n" << text;
    at = found;
  }
  // The file holds the document as it was before the tray section was added.
  std::string file = ReadFile(dir_ + "/Data/MachineConfig.xml");
  EXPECT_EQ(file.find("<trayInfo>"), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 18), "</MachineConfig>\r\n");
  EXPECT_EQ(file.substr(0, file.find("</MarkTrayLOAValues>")), text.substr(0, text.find("</MarkTrayLOAValues>")));
  // The engine's two trays, asked by location with the seven attributes, numbered 1 and 2.
  auto trays = Requests("MarkTrayLOAValuesV1");
  ASSERT_EQ(trays.size(), 2u);
  EXPECT_EQ(Count(trays[0], "<value>"), 7u) << trays[0];
  EXPECT_NE(text.find("<numberOfTrays>2</numberOfTrays>"), std::string::npos) << text;
  EXPECT_NE(text.find("<trayNum>1</trayNum>"), std::string::npos) << text;
  EXPECT_NE(text.find("<trayNum>2</trayNum>"), std::string::npos) << text;
  EXPECT_NE(text.find("<torvinType>"), std::string::npos) << text;
  std::vector<CModuleConfig> modules;
  loop->RunOnSession([&] { modules = seq->Modules(); });
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].numberOfTrays, 2);
  EXPECT_EQ(modules[0].serialNumber, "ENG0001");
  // A second run appends the module records again and keeps one tray section.
  text = Run(1, 8);
  loop->RunOnSession([&] { modules = seq->Modules(); });
  EXPECT_EQ(modules.size(), 4u);
  EXPECT_EQ(Count(text, "<trayInfo>"), 1u);
  EXPECT_EQ(Count(text, "<MarkTrayLOAValues>"), 1u);
}

TEST_F(MarkSeqOnSim, NewReadingAsksEveryTrayIdWithSixteenAttributes) {
  Make(true);
  std::string text = Run(1, 8);
  auto trays = Requests("MarkTrayLOAValuesV1");
  ASSERT_EQ(trays.size(), 2u);
  EXPECT_EQ(Count(trays[0], "<value>"), 16u) << trays[0];
  EXPECT_NE(text.find("<trayActiveState>"), std::string::npos) << text;
  EXPECT_NE(text.find("<currentSizeRange>"), std::string::npos) << text;
  EXPECT_NE(text.find("<trayEmpty>false</trayEmpty>"), std::string::npos) << text;
}

// A step that keeps failing ends the run after its retries with one failure report; each retry
// starts its section again, and no file is written.
TEST_F(MarkSeqOnSim, FailingStepEndsTheRunWithoutAFile) {
  struct Case {
    const char* call;
    const char* section;
  };
  for (const Case& c : {Case{"MarkModuleLOAValuesV1", "<MarkModuleLOAValues>"}, Case{"MarkTrayLOAValuesV1", "<MarkTrayLOAValues>"},
                        Case{"SMListPlatformIdsV1", "<Platforms>"}}) {
    SCOPED_TRACE(c.call);
    sim::CallControls controls;
    controls.calls[c.call].fault = sim::CallControls::kUndecodable;
    machine->SetControls(controls);
    fs::remove(dir_ + "/Data/MachineConfig.xml");
    if (!seq) Make(false);
    size_t before = Requests(c.call).size();
    std::string text = Run(1, 8, false);
    EXPECT_EQ(Requests(c.call).size() - before, 3u);
    EXPECT_EQ(Count(text, c.section), 1u) << text;
    EXPECT_EQ(text.find("</MachineConfig>"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/Data/MachineConfig.xml"));
  }
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(reports, (std::vector<bool>{false, false, false}));
}

// A copier that leaves the tray change registration unanswered, refuses it or answers it after
// the time-out: the registration is tried as often as a step is, and the configuration goes on
// without the news of tray changes (the registration run and the full read both complete, the
// trays read), not stopped for ever.
TEST_F(MarkSeqOnSim, AnUnansweredTrayRegistrationLeavesTheConfigurationToComplete) {
  const std::string call = "ENSRegForSrvObjAttChngEventV1";
  struct Case {
    const char* name;
    sim::CallControls::Fault fault;
  };
  for (const Case& c : {Case{"dropped", sim::CallControls::kDrop}, Case{"refused", sim::CallControls::kRefuse},
                        Case{"late", sim::CallControls::kLate}}) {
    SCOPED_TRACE(c.name);
    sim::CallControls controls;
    controls.calls[call].fault = c.fault;
    controls.calls[call].delayMs = 2000;  // past the shortened time-out
    machine->SetControls(controls);
    if (!seq) Make(false);
    const size_t before = Requests(call).size();
    Run(7, 7);
    const std::string text = Run(1, 8);
    EXPECT_EQ(Requests(call).size() - before, 6u) << "three tries in each run";
    EXPECT_NE(text.find("<MarkTrayLOAValues>"), std::string::npos) << text;
    EXPECT_NE(text.find("</MachineConfig>"), std::string::npos) << text;
  }
}

// An unwritable file is logged; the run still completes with its document.
TEST_F(MarkSeqOnSim, UnwritableFileLeavesTheDocument) {
  fs::remove_all(dir_ + "/Data");
  Make(false);
  std::string text = Run(7, 7);
  EXPECT_NE(text.find("</MachineConfig>"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/Data"));
}

// Each family's trays are asked by location and numbered as its engine numbers them.
struct VariantCase {
  sim::Variant variant;
  std::vector<int> locations;  // in the order asked
  std::vector<int> numbers;    // trayNum in the tray section, in order
};

class MarkSeqVariants : public MarkSeqOnSim, public ::testing::WithParamInterface<VariantCase> {
  sim::Variant MachineVariant() const override { return GetParam().variant; }
};

TEST_P(MarkSeqVariants, TraysAreAskedAndNumbered) {
  Make(false);
  std::string text = Run(1, 8);
  auto asked = Requests("MarkTrayLOAValuesV1");
  ASSERT_EQ(asked.size(), GetParam().locations.size()) << text;
  for (size_t i = 0; i < asked.size(); ++i)
    EXPECT_NE(asked[i].find("<tLocation>" + std::to_string(GetParam().locations[i]) + "</tLocation>"), std::string::npos)
        << asked[i];
  std::string info = text.substr(text.find("<trayInfo>"));
  size_t at = 0;
  for (int n : GetParam().numbers) {
    at = info.find("<trayNum>", at);
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(info.substr(at, info.find("</trayNum>", at) - at), "<trayNum>" + std::to_string(n)) << info;
    ++at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, MarkSeqVariants,
    ::testing::Values(VariantCase{sim::Variant::Standard, {1, 2}, {1, 2}},
                      VariantCase{sim::Variant::WithFeeder, {1, 2, 1, 2, 3, 4}, {5, 6, 1, 2, 3, 4}},
                      VariantCase{sim::Variant::FiveTray, {1, 2, 3, 4, 0}, {1, 2, 3, 4, 5}},
                      VariantCase{sim::Variant::SixTray, {1, 2, 3, 4, 5, 0}, {1, 2, 3, 4, 6, 5}}));

}  // namespace
