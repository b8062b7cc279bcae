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
