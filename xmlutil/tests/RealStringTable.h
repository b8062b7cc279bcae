// Points the registry at the config.xml that the build lays out, whose API path holds the real
// string table, and loads the process's table from it (tests that need the real texts).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "xmlutil/KivoErrorMgr.h"

class RealStringTable : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/stringtable-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::ofstream(dir_ + "/registry.ini")
        << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" COPIER_BIN_DIR "/config.xml\n";
    win::SetRegistryFile(dir_ + "/registry.ini");
    CKivoStringMgr::Instance().Load();
  }
  void TearDown() override {
    win::SetRegistryFile("");
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

inline ::testing::Environment* const g_realStringTable = ::testing::AddGlobalTestEnvironment(new RealStringTable);
