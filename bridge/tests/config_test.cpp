// Settings from 508conf.xml and the connection document they give.
#include "Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeTestUtil.h"
#include "common/Logger.h"

namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bridge_config_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    const fs::path p = dir_ / "508conf.xml";
    std::ofstream(p) << text;
    return p.string();
  }
  CConfig Load(const std::string& text, bool* ok = nullptr) {
    CConfig c;
    const bool r = c.ReadFile(Write(text));
    if (ok) *ok = r;
    return c;
  }
  fs::path dir_;
};

void ExpectDefaults(const CConfig& c) {
  EXPECT_EQ(c.GetTCPIPPort(), 50800);
  EXPECT_EQ(c.GetMachinePort(), "USB");
  EXPECT_EQ(c.GetBrand(), "B");
  EXPECT_EQ(c.GetPhone(), "57018");
  EXPECT_EQ(c.GetCOMPort(), "");
}

const char* const kTail =
    "    <sessionOptions>\n"
    "        <mode>\n"
    "            <NonDiagnosticsSession>3</NonDiagnosticsSession>\n"
    "        </mode>\n"
    "        <configReadOnConnect>true</configReadOnConnect>\n"
    "        <autoVersionSettings>\n"
    "            <mode>\n"
    "                <NoSwitchLastVersion>1</NoSwitchLastVersion>\n"
    "            </mode>\n"
    "            <mismatchSetting>\n"
    "                <lastVersion>2</lastVersion>\n"
    "            </mismatchSetting>\n"
    "        </autoVersionSettings>\n"
    "    </sessionOptions>\n"
    "    <ReconnectionOptions>\n"
    "        <autoReconnect>\n"
    "            <maxRetries>0</maxRetries>\n"
    "            <timeBetweenRetries>10000</timeBetweenRetries>\n"
    "        </autoReconnect>\n"
    "    </ReconnectionOptions>\n"
    "    </kivoConxInfo:ConnectionInfo>\n"
    "</TarnelDoc>\n";

std::string Doc(const std::string& machine, const std::string& type) {
  return "<TarnelDoc xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">\n"
         "    <kivoConxInfo:ConnectionInfo>\n"
         "    <machine>\n"
         "        " + machine + "\n"
         "    </machine>\n"
         "    <type>\n" + type + "</type>\n" + kTail;
}

TEST_F(ConfigTest, MissingFileKeepsDefaultsAndIsLogged) {
  LogCapture log;
  CConfig c;
  EXPECT_FALSE(c.ReadFile((dir_ / "absent.xml").string()));
  ExpectDefaults(c);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "can't open 508conf.xml"));
}

// 508conf.xml as a FIFO or a link to a device: refused at once with a record, defaults kept.
TEST_F(ConfigTest, OnlyARegularFileIsRead) {
  const fs::path fifo = dir_ / "fifo.xml", zero = dir_ / "zero.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& p : {fifo, zero}) {
    LogCapture log;
    CConfig c;
    EXPECT_FALSE(c.ReadFile(p.string()));
    ExpectDefaults(c);
    EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "can't open 508conf.xml")) << p;
  }
}

TEST_F(ConfigTest, ReadTakesTheFileOfTheWorkingFolder) {
  Write("<Config Brand='L' TCPIP='51000'/>");
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  CConfig c;
  const bool ok = c.Read();
  fs::current_path(was);
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.GetBrand(), "L");
  EXPECT_EQ(c.GetTCPIPPort(), 51000);
}

TEST_F(ConfigTest, MalformedOrEmptyFileKeepsDefaults) {
  for (const char* text : {"", "<Config Brand='L'", "not xml at all", "<a><b></a>"}) {
    SCOPED_TRACE(text);
    bool ok = true;
    CConfig c = Load(text, &ok);
    EXPECT_FALSE(ok);
    ExpectDefaults(c);
  }
}

TEST_F(ConfigTest, AttributesAreReadAndBrandIsLogged) {
  LogCapture log;
  CConfig c = Load("<anything Brand='J' Phone='123' MachinePort='Serial' COMPort='COM3' TCPIP='50900'/>");
  EXPECT_EQ(c.GetBrand(), "J");
  EXPECT_EQ(c.GetPhone(), "123");
  EXPECT_EQ(c.GetMachinePort(), "Serial");
  EXPECT_EQ(c.GetCOMPort(), "COM3");
  EXPECT_EQ(c.GetTCPIPPort(), 50900);
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CConfig:Reading configuration file"));
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CConfig:Got Brand J"));

  CConfig none = Load("<Config TCPIP='50900'/>");
  EXPECT_EQ(none.GetBrand(), "B");
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CConfig:Can't get brand!"));
}

TEST_F(ConfigTest, TcpIpValues) {
  struct {
    const char* value;
    int port;
  } cases[] = {{"50900", 50900}, {"50901abc", 50901}, {"", 50800}, {"0", 50800}, {"abc", 50800}, {"70000", 50800}, {"-5", 50800}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.value);
    LogCapture log;
    CConfig c = Load(std::string("<Config TCPIP='") + k.value + "'/>");
    EXPECT_EQ(c.GetTCPIPPort(), k.port);
    EXPECT_EQ(log.HasPrefix("CConfig: TCPIP is not a port number"), k.port == 50800);
  }
}

TEST_F(ConfigTest, EmptyValuesAreUsedUnchanged) {
  CConfig c = Load("<Config Brand='' MachinePort='' Phone='' COMPort=''/>");
  EXPECT_EQ(c.GetBrand(), "");
  int type = 0;
  const std::string doc = BuildConnectionDocument(c, &type);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(doc, Doc("<Quarn>2</Quarn>", "        <usb/>"));
}

TEST_F(ConfigTest, BrandRows) {
  struct {
    const char* brand;
    const char* element;
    int type;
    const char* log;
  } rows[] = {
      {"L", "<Yarro>0</Yarro>", 3, "CHalbrinSB: Connection - machine type is Yarro"},
      {"S", "<TALMO>1</TALMO>", 2, "CHalbrinSB: Connection - machine type is Talmo"},
      {"P", "<TALMO>1</TALMO>", 2, "CHalbrinSB: Connection - machine type is Wexal"},
      {"X", "<TALMO>1</TALMO>", 4, "CHalbrinSB: Connection - machine type is Pradow"},
      {"J", "<Quarn>2</Quarn>", 5, "CHalbrinSB: Connection - machine type is Ostel"},
      {"R", "<Quarn>2</Quarn>", 6, "CHalbrinSB: Connection - machine type is Solvik"},
      {"N", "<TALMO>1</TALMO>", 7, "CHalbrinSB: Connection - machine type is Hembry"},
      {"M", "<Quarn>2</Quarn>", 8, nullptr},
      {"B", "<Quarn>2</Quarn>", 1, "CHalbrinSB: Connection - machine type is Quarn"},
      {"l", "<Quarn>2</Quarn>", 1, "CHalbrinSB: Connection - machine type is Quarn"},
      {"LX", "<Quarn>2</Quarn>", 1, "CHalbrinSB: Connection - machine type is Quarn"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.brand);
    LogCapture log;
    CConfig c = Load(std::string("<Config Brand='") + r.brand + "'/>");
    int type = 0;
    const std::string doc = BuildConnectionDocument(c, &type);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(doc, Doc(r.element, "        <usb/>"));
    if (r.log) {
      EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, r.log));
    } else {
      EXPECT_FALSE(log.HasPrefix("CHalbrinSB: Connection - machine type"));
    }
    EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CHalbrinSB: Connection Document"));
  }
}

TEST_F(ConfigTest, LinkRows) {
  const std::string usb = "        <usb/>";
  auto serial = [](const char* port) {
    return std::string("        <serial>\n            <port>") + port + "</port>\n        </serial>\n    ";
  };
  auto remote = [](const char* port, const char* phone) {
    return std::string("        <remote>\n            <port>") + port + "</port>\n            <phoneNumber>" + phone +
           "</phoneNumber>\n        </remote>\n    ";
  };
  struct {
    const char* attrs;
    std::string type;
    const char* log;
  } rows[] = {
      {"MachinePort='USB'", usb, "CHalbrinSB: Connection - machine port is usb"},
      {"MachinePort='usb'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
      {"MachinePort='Serial' COMPort='COM7'", serial("7"), "CHalbrinSB: Connection - machine port is serial, port 7"},
      {"MachinePort='Serial' COMPort='COM12'", serial("12"), "CHalbrinSB: Connection - machine port is serial, port 12"},
      {"MachinePort='RCOM' COMPort='RCOM5' Phone='57018'", remote("5", "57018"),
       "CHalbrinSB: Connection - machine port is remote, port 5"},
      {"MachinePort='Serial RCOM' COMPort='RCOM5' Phone='9&amp;1'", remote("5", "9&amp;1"),
       "CHalbrinSB: Connection - machine port is remote, port 5"},
      {"MachinePort='Serial' COMPort='CO'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
      {"MachinePort='Serial'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
      {"MachinePort='RCOM' COMPort='RCOM'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
      {"MachinePort='Serial' COMPort='COM3x'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
      {"MachinePort='Modem'", usb, "CHalbrinSB: Connection - machine port is usb (defaulted)"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.attrs);
    LogCapture log;
    CConfig c = Load(std::string("<Config ") + r.attrs + "/>");
    const std::string doc = BuildConnectionDocument(c, nullptr);
    EXPECT_EQ(doc, Doc("<Quarn>2</Quarn>", r.type));
    EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, r.log));
    // A serial or remote link whose COMPort holds no port number falls back to USB, logged.
    const std::string a = r.attrs;
    const bool noPort = r.type == usb && (a.find("Serial") != std::string::npos || a.find("RCOM") != std::string::npos);
    EXPECT_EQ(log.HasPrefix("CHalbrinSB: Connection - COMPort holds no port number"), noPort);
    // Only Yarro's family speaks over a serial line: the others are told the port goes unused.
    EXPECT_EQ(log.AnyContains("' is reached over USB; the serial port is not used"), r.type != usb);
  }
  for (const char* brand : {"L", "M"}) {
    SCOPED_TRACE(brand);
    LogCapture log;
    BuildConnectionDocument(Load(std::string("<Config Brand='") + brand + "' MachinePort='Serial' COMPort='COM3'/>"),
                            nullptr);
    EXPECT_EQ(log.HasPrefix(std::string("CHalbrinSB: Connection - the copier of brand '") + brand +
                            "' is reached over USB"),
              std::string(brand) != "L");
  }
}

}  // namespace

namespace {

TEST(ShippedConfigTest, DefaultTalksToTheSimulatorOnComOne) {
  CConfig c;
  ASSERT_TRUE(c.ReadFile(COPIER_BIN_DIR "/508conf.xml"));
  EXPECT_EQ(c.GetTCPIPPort(), 50800);
  int type = 0;
  const std::string doc = BuildConnectionDocument(c, &type);
  EXPECT_EQ(type, 3);  // the machine copier-sim is: a Quarn session on its serial line never starts
  EXPECT_NE(doc.find("<Yarro>0</Yarro>"), std::string::npos);
  EXPECT_NE(doc.find("<serial>\n            <port>1</port>"), std::string::npos);
}

}  // namespace
