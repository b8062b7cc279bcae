// A gtest fixture around chain::Chain: every log of the chain is printed when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Chain.h"

class ChainTest : public ::testing::Test {
 protected:
  // Starts the chain (copier-sim, log viewer, bridge) with these options.
  void StartChain(chain::Options options = {}) {
    chain_ = std::make_unique<chain::Chain>(std::move(options));
    std::string error;
    ASSERT_TRUE(chain_->Start(&error)) << error;
  }
  void TearDown() override {
    if (!chain_) return;
    if (HasFailure()) {
      chain_->keep = true;
      std::fprintf(stderr, "%s%s", chain_->Digest().c_str(), chain_->Logs().c_str());
    }
    chain_->Stop();
  }
  chain::Chain& Chain() { return *chain_; }

  std::unique_ptr<chain::Chain> chain_;
};

// Another local program's job creation, through a router client of its own (routerdrv).
inline std::string OtherClientsCreation() {
  return "sendtext <TarnelDoc>\\n\\t<TarnelLvl1Info><ThreadID>0x77</ThreadID><transId>1</transId></TarnelLvl1Info>"
         "\\n\\t<TarnelRequest>\\n\\t\\t<kivoreq:RequestType>CopyCreateJobV1</kivoreq:RequestType>\\n\\t\\t"
         "<kivoreq:ParameterList><copyJobAVPSeq array=\"true\"></copyJobAVPSeq><pinNumber></pinNumber>"
         "</kivoreq:ParameterList>\\n\\t</TarnelRequest>\\n</TarnelDoc>\\n";
}

// Another local program's call of the copy service (its request type and parameters, on one
// line), through a router client of its own (routerdrv).
inline std::string OtherClientsCall(const std::string& type, const std::string& params) {
  return "sendtext <TarnelDoc>\\n\\t<TarnelLvl1Info><ThreadID>0x77</ThreadID><transId>1</transId></TarnelLvl1Info>"
         "\\n\\t<TarnelRequest>\\n\\t\\t<kivoreq:RequestType>" + type + "</kivoreq:RequestType>\\n\\t\\t"
         "<kivoreq:ParameterList>" + params + "</kivoreq:ParameterList>\\n\\t</TarnelRequest>\\n</TarnelDoc>\\n";
}

// That program asks `copies` copies of its job; it submits the job.
inline std::string OtherClientsQuantity(int job, int copies) {
  return OtherClientsCall("CopyJobSOAValuesV1",
                          "<jobIdentifier><service>3</service><job>" + std::to_string(job) +
                              "</job></jobIdentifier><aValues array=\"true\"><value><id>50</id><value>"
                              "<attribute>50</attribute><CopyJobUnionUnion><quantity>" + std::to_string(copies) +
                              "</quantity></CopyJobUnionUnion></value></value></aValues><validate>false</validate>"
                              "<pinNumber></pinNumber>");
}
inline std::string OtherClientsSubmission(int job) {
  const std::string account = "<encoding><SEAscii>0</SEAscii></encoding><bytes>00</bytes>";
  return OtherClientsCall("CopySubmitJobV1", "<jobService>3</jobService><jobId><service>3</service><job>" +
                                                 std::to_string(job) + "</job></jobId><pinNumber></pinNumber>"
                                                 "<accountInfo><JBAAccountId>" + account + "</JBAAccountId><JBAUserId>" +
                                                 account + "</JBAUserId></accountInfo>");
}
