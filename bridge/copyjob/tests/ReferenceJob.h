// The UI's copy-job request texts of the tests: the reference job (two copies, tray 2, collated,
// staples left, 1 to 2 sides, 129 %, manual platen 297 x 210, covers both, transparencies with blank
// dividers) and its variations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Config.h"

struct JobText {
  int platen = 0;
  bool separateCovers = false;
  std::string stockTray = "2";
  std::string staple = " staple-location='left' staples='2'";
  std::string quantity = "2";
  std::string originalSize = "manual-platen";
  std::string covers;  // empty: the reference job's; "-": none
  std::string transparencies = "<transparencies dividers='blank' trans-location='4' div-location='5' />";
};

// The request as the UI writes it, without its client-request frame.
inline std::string CopyJobElement(const JobText& j) {
  std::string t = "    <copy-job>\n";
  t += "        <basic-copy quantity='" + j.quantity + "' stock-tray='" + j.stockTray + "' platen='" +
       std::to_string(j.platen) + "'>\n";
  t += "            <output collated='true'" + j.staple + " />\n";
  t += "            <plex from='1' to='2' rotate-side-two='false' />\n";
  t += "            <re auto='false' percent='129' />\n";
  t += "        </basic-copy>\n";
  if (j.originalSize == "manual-platen") {
    t += "        <image-adjust offsetting='true' original-size='manual-platen' original-type='auto'>\n"
         "            <original-size-xy x='297' y='210' />\n        </image-adjust>";
  } else {
    t += "        <image-adjust offsetting='true' original-size='" + j.originalSize + "' original-type='auto' />";
  }
  t += "\n";
  std::string covers = j.covers;
  if (covers.empty()) {
    covers = j.separateCovers
                 ? "<covers type='both' front-image='side-1' front-location='3' back-image='none' back-location='3' />"
                 : "<covers type='both' image='1-side' location='3' />";
  }
  if (covers != "-" || !j.transparencies.empty()) {
    t += "        <output-format>\n";
    if (covers != "-") t += "            " + covers + "\n";
    if (!j.transparencies.empty()) t += "            " + j.transparencies + "\n";
    t += "        </output-format>\n";
  }
  t += "    </copy-job>\n";
  return t;
}

// The whole request as the UI sends it.
inline std::string CopyJobRequest(const JobText& j) {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n" + CopyJobElement(j) +
         "</client-request>\n";
}

// A request as one bridge-client "send raw" step (its line feeds escaped).
inline std::string RawStep(const std::string& text) {
  std::string out = "send raw ";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Families from machine type 4 on write the covers in the separate form.
inline bool SeparateCovers(int machineType) { return machineType >= 4; }

// The machine type the bridge's settings give a Brand; -1 when none.
inline int MachineTypeOfBrand(const std::string& brand) {
  char dir[] = "/tmp/copyjob_brandXXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string path = std::string(dir) + "/508conf.xml";
  std::ofstream(path) << "<?xml version='1.0'?>\n<config Brand='" << brand << "' />\n";
  CConfig config;
  config.ReadFile(path);
  int type = -1;
  BuildConnectionDocument(config, &type);
  std::remove(path.c_str());
  rmdir(dir);
  return type;
}

#ifdef COPYJOB_GOLDEN_DIR
// Compares a text with its golden file in COPYJOB_GOLDEN_DIR; with COPIER_UPDATE_GOLDEN in the
// environment it rewrites the file first (review the diff).
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(COPYJOB_GOLDEN_DIR) + "/" + name;
  if (std::getenv("COPIER_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "COPIER_UPDATE_GOLDEN=1 rewrites " << path;
}
#endif
