// The reference job through the real chain for each Brand: copier-sim's record of the copy-job
// requests it received (names and decoded parameters) against the golden file beside the
// bridge's own transcripts. Each family runs on a copier built as its own (its trays). After a
// deliberate change rewrite them with COPIER_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <string>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

// The copy job's requests of the record, each as "== name" and its parameters. The job's
// resources (CopyJobLOAValuesV1) are left out: the session asks them on the copier's job
// notifications, whenever those come.
std::string CopyRequests(const std::string& record) {
  std::string out;
  const std::string open = "<Request seq=\"";
  for (size_t at = record.find(open); at != std::string::npos; at = record.find(open, at + 1)) {
    const size_t end = record.find("</Request>", at);
    const size_t nameAt = record.find("name=\"", at);
    if (end == std::string::npos || nameAt == std::string::npos) break;
    const std::string name = record.substr(nameAt + 6, record.find('"', nameAt + 6) - nameAt - 6);
    if (name.rfind("Copy", 0) != 0 || name == "CopyJobLOAValuesV1") continue;
    out += "== " + name + "\n";
    const size_t params = record.find("<Parameters>", at);
    if (params != std::string::npos && params < end) {
      const size_t from = params + std::string("<Parameters>").size();
      out += record.substr(from, record.find("</Parameters>", from) - from) + "\n";
    }
  }
  return out;
}

struct BrandCase {
  const char* brand;
  const char* variant;  // the family's build: its trays
  chain::Link link;     // Yarro's family speaks over the serial driver, the others over USB
};

class ReferenceJobRecord : public ChainTest, public ::testing::WithParamInterface<BrandCase> {};

TEST_P(ReferenceJobRecord, MatchesGolden) {
  const std::string brand = GetParam().brand;
  const int machineType = MachineTypeOfBrand(brand);
  ASSERT_GE(machineType, 0) << brand;
  ASSERT_NO_FATAL_FAILURE(StartChain({.link = GetParam().link,
              .simArgs = {"--variant", GetParam().variant},
              .tickMs = 20,
              .brand = brand}));

  // The first platen pass leaves the job paused for the second original; the second runs it.
  JobText j;
  j.separateCovers = SeparateCovers(machineType);
  j.platen = 1;
  const std::string first = CopyJobRequest(j);
  j.platen = 2;
  const std::string second = CopyJobRequest(j);
  TestProcess& ui =
      Chain().Client({"expect status='ready'", RawStep(first), "expect status='paused'",
                      RawStep(second), "expect status='completed'", "close"},
                     120000);
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();

  ExpectGolden("sim_record_" + brand + ".txt", CopyRequests(Chain().SimRecord()));
}

// Brands by machine type 0-8; Yarro's family has a feeder, Talmo's five trays, Quarn's six.
constexpr chain::Link kSerial = chain::Link::serial, kUsb = chain::Link::usb;
INSTANTIATE_TEST_SUITE_P(
    Brands, ReferenceJobRecord,
    ::testing::Values(BrandCase{"B", "six-tray", kUsb}, BrandCase{"A", "six-tray", kUsb},
                      BrandCase{"R", "six-tray", kUsb}, BrandCase{"L", "with-feeder", kSerial},
                      BrandCase{"S", "five-tray", kUsb}, BrandCase{"P", "five-tray", kUsb},
                      BrandCase{"X", "five-tray", kUsb}, BrandCase{"J", "six-tray", kUsb},
                      BrandCase{"N", "five-tray", kUsb}, BrandCase{"M", "six-tray", kUsb}),
    [](const auto& info) { return std::string(info.param.brand); });

}  // namespace
