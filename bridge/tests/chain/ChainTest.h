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
