// The chain when a program of it cannot be started or cannot start whole: a class table that is
// empty, garbage, or names for the router a program that ends at once or is missing; too few
// descriptors; a wrong API path. The UI hears the copier not responding (never nothing), a record
// names the cause, and once the UI has closed every program of the chain ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChainTest.h"
#include "platform/test_child.h"
#include "clientlib/TarnelClientLibP.h"
#include "raw_client.h"

namespace {

constexpr const char* kRouterProgId = "TarnelClientLibP.Application";

struct StartFault {
  const char* name;
  chain::Options options;
  // Breaks the chain before the bridge starts; the parts of the one record that must name the
  // cause.
  std::function<std::vector<std::string>(chain::Chain&)> breakChain;
  // The router cannot be reached at all: the UI's next request tries it again, in vain.
  bool routerUnreachable;
};

void Write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

constexpr const char* kUnreached = "Connection - the router could not be reached: ";

std::string NoRouterLine(chain::Chain& c) {
  return kUnreached + std::string("the class table ") + c.ClassTablePath() + " has no line for " +
         kRouterProgId;
}

// Whether one line of the records holds every part.
bool OneRecordHolds(const std::string& records, const std::vector<std::string>& parts) {
  std::istringstream in(records);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

const StartFault kFaults[] = {
    {"AnEmptyClassTable",
     {},
     [](chain::Chain& c) {
       Write(c.ClassTablePath(), "");
       return std::vector<std::string>{NoRouterLine(c)};
     },
     true},
    {"AGarbageClassTable",
     {},
     [](chain::Chain& c) {
       using namespace std::string_literals;
       Write(c.ClassTablePath(), "\x01\xff garbage {not-a-guid} ??? now\n\xfe\x00\x7f\n"s +
                                     kRouterProgId + " {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902}\n");
       return std::vector<std::string>{NoRouterLine(c) + " (3 of its lines could not be read)"};
     },
     true},
    {"ARouterThatEndsAtOnce",
     {},
     [](chain::Chain& c) {
       EXPECT_TRUE(c.NameProgram(kRouterProgId, "/bin/false"));
       return std::vector<std::string>{
           kUnreached + std::string("/bin/false (process "),
           ") ended (exit status 1) before it offered its class " + std::string(kRouterProgId)};
     },
     true},
    {"AMissingRouter",
     {},
     [](chain::Chain& c) {
       const std::string missing = c.Folder() + "/no-such-program";
       EXPECT_TRUE(c.NameProgram(kRouterProgId, missing));
       return std::vector<std::string>{kUnreached + std::string("cannot start ") + missing +
                                       ": No such file or directory"};
     },
     true},
    // Machine services, which the router starts, and the port helper, which machine services
    // starts, find none of their files: the connection is refused, and the router's request to shut
    // machine services down is carried out all the same.
    {"AWrongApiPath",
     {.portHelper = true},
     [](chain::Chain& c) {
       const std::string wrong = c.Folder() + "/no-such-api";
       std::string config = chain::ReadFile(std::string(COPIER_BIN_DIR) + "/config.xml");
       const size_t from = config.find("<APIPath>") + 9, to = config.find("</APIPath>");
       EXPECT_LT(from, to);
       config.replace(from, to - from, wrong);
       Write(c.Folder() + "/config.xml", config);
       Write(c.Folder() + "/registry.ini",
             "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" + c.Folder() + "/config.xml\n");
       return std::vector<std::string>{
           "<TarnelMachSvcs> ",
           "Unable to open call data file. " + wrong + "/Support/CallData.csv cannot be opened"};
     },
     false},
};

void PrintTo(const StartFault& fault, std::ostream* out) { *out << fault.name; }

class BridgeStart : public ChainTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(BridgeStart, IsHeardNotRespondingAndEveryProgramEnds) {
  const StartFault& fault = GetParam();
  chain::Options options = fault.options;
  options.startBridge = false;
  ASSERT_NO_FATAL_FAILURE(StartChain(options));
  const std::vector<std::string> cause = fault.breakChain(Chain());
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  TestProcess& ui = Chain().Client({"expect status='not-responding'", "absent status='ready'",
                                    "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
  const std::string records = Chain().Records();
  EXPECT_TRUE(OneRecordHolds(records, cause)) << cause.back();
  // At start, then again at the UI's request.
  if (fault.routerUnreachable) {
    EXPECT_GE(chain::Count(records, kUnreached), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BridgeStart, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<StartFault>& info) {
                           return info.param.name;
                         });

using BridgeStartAgain = ChainTest;

// A bridge whose router could not be started stays for its UI: once the router's program can be
// started, the UI's next request starts it, and the copier is ready for the session.
TEST_F(BridgeStartAgain, TheNextRequestStartsTheRouterOnceItCanBe) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.startBridge = false}));
  ASSERT_TRUE(Chain().NameProgram(kRouterProgId, "/bin/false"));
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 60000));
  ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 120000)) << ui.Received();
  ASSERT_TRUE(Chain().NameProgram(kRouterProgId, std::string(COPIER_BIN_DIR) + "/TarnelClientLib"));
  ASSERT_TRUE(ui.Send({"Ping"}));
  EXPECT_TRUE(ui.WaitCount("status='ready'", 1, 120000)) << ui.Received();
}

using BridgeStartFew = ChainTest;

// Started with 32 descriptors, the chain either fits (the copier ready) or a program of it cannot
// open what it needs: the UI hears that the copier does not respond, never nothing, and the
// records say so. Once the UI has closed, every program ends.
TEST_F(BridgeStartFew, ThirtyTwoDescriptorsAreHeardAndEveryProgramEnds) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.descriptorLimit = 32, .portHelper = true}));
  {
    chain::UiSocket ui;
    ASSERT_TRUE(ui.Connect(Chain().Port(), 60000));
    ASSERT_TRUE(ui.WaitCount("<machine-status status=", 1, 120000)) << ui.Received();
    const bool ready = ui.Received().find("status='ready'") != std::string::npos;
    EXPECT_TRUE(ready || ui.Received().find("status='not-responding'") != std::string::npos)
        << ui.Received();
#if !defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers a program out of descriptors is ended by the sanitizer itself (its type
    // check reads memory through a pipe): the loss is heard, its cause is the sanitizer's.
    if (!ready) {
      EXPECT_NE((Chain().Records() + Chain().Logs()).find("Too many open files"),
                std::string::npos);
    }
#endif
  }
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

using BridgeStartBesideAFlood = ChainTest;

// Other programs' processes, each a child of this test: one flooder opens `each` router clients
// (a service object and a channel) on raw connections; says how many the router served; holds
// them until this ends.
class Flooders {
 public:
  Flooders(const std::string& routerSocket, int processes, int each) {
    for (int p = 0; p < processes; ++p)
      kids_.push_back(std::make_unique<test::HeldChild>([&routerSocket, each] {
        // Held until the child ends.
        auto* clients = new std::vector<std::unique_ptr<RawClient>>;
        int served = 0;
        for (int i = 0; i < each; ++i) {
          clients->push_back(std::make_unique<RawClient>(routerSocket));
          served += clients->back()->channel() != 0;
        }
        return std::to_string(served);
      }));
  }
  // Each is told to go with a byte: the later ones hold the earlier ones' pipes too, so a close
  // alone would not end them.
  ~Flooders() {
    for (auto& k : kids_) k->Go();
  }
  // How many clients each had served, once all have tried.
  std::vector<int> Served() {
    std::vector<int> out;
    for (auto& k : kids_) {
      const std::string text = k->Said();
      out.push_back(text.empty() ? -1 : std::stoi(text));
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<test::HeldChild>> kids_;
};

// A router that another program started (the bridge is a stranger to it), and then other processes
// holding as many connections of it as they can get. One such process gets no more than its share,
// and the bridge, coming after it, is served: the copier is ready. Once the router serves all the
// connections it takes, the bridge refused is told as a program of this PC that does not answer,
// never as the copier's silence.
TEST_F(BridgeStartBesideAFlood, TheBridgeReachesARouterOneProcessFloodsAndARefusalIsThePcs) {
  constexpr int kServedAtMost = 1024;  // connections of other programs a process serves at once
  struct Case {
    const char* name;
    int processes;
    const char* heard;  // by the UI, after the flood
  };
  const Case cases[] = {
      {"one process holding what it can", 1, "status='ready'"},
      {"four processes holding what they can", 4, "<machine-status status='not-responding' cause='chain' />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartChain({.startBridge = false}));
    const std::string socket = Chain().RuntimeFolder() + "/copier/cls-" + GuidToString(tarnel::CLSID_TarnelClientLibP);
    // Another program's router client starts the router: its child, not the bridge's.
    TestProcess starter;
    ASSERT_TRUE(starter.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                              Chain().Folder()));
    ASSERT_TRUE(starter.WaitOutput("ready", chain::kStartLimitMs)) << starter.Output();
    Flooders flood(socket, c.processes, kServedAtMost);
    int served = 0;
    for (int n : flood.Served()) {
      EXPECT_GT(n, 0);
      served += n;
    }
    EXPECT_LE(served, kServedAtMost);
    if (c.processes == 1) {
      EXPECT_LT(served, kServedAtMost);
    }
    std::string error;
    ASSERT_TRUE(Chain().StartBridge(&error)) << error;
    {
      chain::UiSocket ui;
      ASSERT_TRUE(ui.Connect(Chain().Port(), 60000));
      EXPECT_TRUE(ui.WaitCount(c.heard, 1, 120000)) << ui.Received();
      EXPECT_EQ(ui.Received().find("status='not-responding' />"), std::string::npos) << ui.Received();
    }
    EXPECT_EQ(Chain().WaitBridge(), 0);
    if (HasFailure()) return;
    chain_->Stop();
    chain_.reset();
  }
}

}  // namespace
