// The control channel in process: the command table's matching and answers, and the socket's
// lines, bad ones included.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkHarness.h"
#include "common/Logger.h"
#include "platform/thread.h"
#include "platform/test_time.h"
#include "sim/Control.h"
#include "sim/Files.h"
#include "sim/Machine.h"

namespace {

// Collects log records for as long as it lives. The hook is process-wide and holds this object's
// address, so only one capture can be active at a time, and the destructor has to unhook it. The
// lock is there because the control server may log from a thread of its own while the test
// searches.
struct LogCapture {
  LogCapture() {
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> l(lock);
      // The two parts are copied into one string, so Has finds a text in either of them.
      records.push_back(r.info + " | " + r.msg);
    });
  }
  ~LogCapture() { common::SetLogHook(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> l(lock);
    for (const std::string& r : records) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex lock;
  std::vector<std::string> records;
};

// Builds a table whose handlers note in *calls what ran, so a test can tell an answer from an
// action. The vector is held by pointer and must outlive the table. "tray" and "tray fill" are
// both present so that a short command competes with a longer one that begins with it.
sim::ControlTable SampleTable(std::vector<std::string>* calls) {
  sim::ControlTable t;
  sim::AddLinkCommands(
      t, [calls] { calls->push_back("down"); return sim::ControlAnswer::Ok(); },
      [calls] { calls->push_back("up"); return sim::ControlAnswer::Ok("/dev/pts/9"); });
  t.Add("tray", [calls](const std::vector<std::string>& args) {
    // Notes how many words were left over as arguments, which shows where the match ended.
    calls->push_back("tray " + std::to_string(args.size()));
    return sim::ControlAnswer::Error("tray needs a subcommand");
  });
  t.Add("tray fill", [calls](const std::vector<std::string>& args) {
    // Refuses before noting anything, so a bad "tray fill" leaves calls empty.
    if (args.size() != 1) return sim::ControlAnswer::Error("tray fill takes a tray number");
    calls->push_back("fill " + args[0]);
    return sim::ControlAnswer::Ok();
  });
  return t;
}

}  // namespace

// "tray fill 2" takes the two-word command and leaves one argument, noted as "fill 2". "tray empty
// 2" has no two-word match, so it falls back to "tray" with the arguments "empty" and "2", noted
// as "tray 2". "link" only begins a command and is therefore unknown.
TEST(SimControlTable, LinesAreMatchedToTheLongestCommand) {
  struct Case {
    const char* line;
    const char* answer;
    const char* call;  // "" for none
  };
  // The second case shows that tabs, repeated blanks and a trailing carriage return only separate
  // words; the upper-case one shows that matching heeds case.
  const Case cases[] = {
      {"link down", "ok", "down"},
      {"  link\tup \r", "ok /dev/pts/9", "up"},
      {"link down now", "error no arguments expected", ""},
      {"link", "error unknown command", ""},
      {"link sideways", "error unknown command", ""},
      {"LINK DOWN", "error unknown command", ""},
      {"tray fill 2", "ok", "fill 2"},
      {"tray fill", "error tray fill takes a tray number", ""},
      {"tray empty 2", "error tray needs a subcommand", "tray 2"},
      {"", "error empty command", ""},
      {"   ", "error empty command", ""},
  };
  for (const Case& c : cases) {
    // The list, the table and the log capture are made anew for each line, so nothing from an
    // earlier case can satisfy a check.
    std::vector<std::string> calls;
    sim::ControlTable t = SampleTable(&calls);
    LogCapture log;
    sim::ControlAnswer a = t.Execute(c.line);
    EXPECT_EQ(a.Line(), c.answer) << c.line;
    EXPECT_EQ(calls.empty() ? std::string() : calls[0], c.call) << c.line;
    // Every refusal leaves a record that shows the line.
    EXPECT_EQ(log.Has("command refused"), !a.ok) << c.line;
  }
}

TEST(SimControlTable, AnswerIsOneLine) {
  // One answer has to fill exactly one line of the channel, so a line break inside a reason
  // becomes a space; otherwise a client would take the rest for the next answer.
  EXPECT_EQ(sim::ControlAnswer::Error("two\nlines").Line(), "error two lines");
  sim::ControlTable t;
  EXPECT_EQ(t.Execute("link down").Line(), "error unknown command");
}

class SimControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    folder = std::filesystem::temp_directory_path() / ("sim-control-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    path = (folder / "control").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // Connects, writes the bytes as they are, and reads lines until `lines` came or the peer closed.
  std::vector<std::string> Exchange(const std::string& bytes, size_t lines) {
    std::vector<std::string> out;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and its last byte is never written, so the path is always terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A failed connection gives an empty list, which the caller sees as missing answers.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return out;
    }
    size_t sent = 0;
    // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
    // connection closed by the server into an error here and not a SIGPIPE that would end the
    // test.
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // A missing answer ends the read after 20 seconds without a byte, so the test fails and does
    // not hang.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c;
    // With lines at 0 nothing is read, and the connection closes right after the write. An answer
    // cut off before its newline is dropped.
    while (out.size() < lines && ::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    ::close(fd);
    return out;
  }
  std::filesystem::path folder;
  std::string path;
};

// Sends six lines in a single write and expects six answers in the same order, so the server has
// to split the stream itself and cannot rely on one line per read. Only the three good lines may
// reach a handler.
TEST_F(SimControlServer, EachLineGetsOneAnswerInOrder) {
  std::vector<std::string> calls;
  sim::ControlTable t = SampleTable(&calls);
  sim::ControlServer server(t);
  std::string error;
  ASSERT_TRUE(server.Start(path, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers the bits of the group and of others, all of which must be clear; the owner's
  // bits are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the owner's only
  LogCapture log;
  // Several lines in one write, a blank one, garbage and a line far too long: each answered.
  const std::string garbage("\x01\xff\x7f", 3);
  // Ten bytes past the limit. The whole line must be swallowed up to its newline and answered
  // once, or its tail would be taken for a command and shift the answers after it.
  const std::string overlong(sim::ControlServer::kMaxLine + 10, 'x');
  std::vector<std::string> answers =
      Exchange("link down\nlink up\n\n" + garbage + "\n" + overlong + "\ntray fill 3\n", 6);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok /dev/pts/9", "error empty command", "error unknown command",
                                               "error line too long", "ok"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "up", "fill 3"}));
  // Unprintable bytes appear in the log as hexadecimal escapes, so raw control characters do not
  // get into it.
  EXPECT_TRUE(log.Has("\\x01\\xff\\x7f"));
  EXPECT_TRUE(log.Has("line over"));
  // The channel goes on for the next client.
  EXPECT_EQ(Exchange("link down\n", 1), std::vector<std::string>{"ok"});
  std::string answer;
  ASSERT_TRUE(sim::SendControl(path, "link up", &answer));
  // SendControl hands back the answer without its newline.
  EXPECT_EQ(answer, "ok /dev/pts/9");
}

TEST_F(SimControlServer, AClientThatLeavesMidLineDoesNotStopTheOthers) {
  std::vector<std::string> calls;
  sim::ControlTable t = SampleTable(&calls);
  sim::ControlServer server(t);
  std::string error;
  ASSERT_TRUE(server.Start(path, &error)) << error;
  // Seven bytes without a newline, then the connection closes: an unfinished line is not a
  // command.
  EXPECT_TRUE(Exchange("link do", 0).empty());
  std::string answer;
  ASSERT_TRUE(sim::SendControl(path, "link down", &answer));
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(calls, std::vector<std::string>{"down"});  // the cut line ran nothing
}

TEST_F(SimControlServer, PathsItRefusesOrReplaces) {
  sim::ControlTable t;
  std::string error;
  {
    // A plain file at the path is not the server's to remove: the start fails and the contents
    // stay.
    std::ofstream(path) << "a file";
    sim::ControlServer server(t);
    EXPECT_FALSE(server.Start(path, &error));
    EXPECT_NE(error.find("something else"), std::string::npos) << error;
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "a file");  // left as it was
    std::filesystem::remove(path);
  }
  {
    sim::ControlServer server(t);
    // The socket's folder is not created on demand.
    EXPECT_FALSE(server.Start((folder / "missing" / "control").string(), &error));
    // 200 characters do not fit in a socket address, whose path field holds 108 bytes on Linux, so
    // the start must fail and not cut the path short.
    EXPECT_FALSE(server.Start(std::string(200, 'p'), &error));
  }
  {
    // A socket left by an earlier run is replaced; the path goes when the channel stops.
    sim::ControlServer first(t);
    // The first server is still running when the second takes over its path, so the second finds a
    // real socket there.
    ASSERT_TRUE(first.Start(path, &error)) << error;
    sim::ControlServer second(t);
    ASSERT_TRUE(second.Start(path, &error)) << error;
    second.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string answer;
    // With the path gone there is nothing to connect to; the explicit limit of 2000 ms bounds the
    // attempt.
    EXPECT_FALSE(sim::SendControl(path, "link down", &answer, 2000));
  }
}

// Tray changes on demand change the machine and are reported as its own changes are.
TEST(SimControlTable, TrayCommandsChangeTheMachine) {
  sim::Machine machine;
  std::vector<sim::Event> events;
  // Events are copied as they come, so each keeps the tray's contents at that moment even when a
  // later command changes the tray again.
  machine.SetEventSink([&events](const sim::Event& e) { events.push_back(e); });
  sim::ControlTable table;
  sim::AddTrayCommands(table, machine);
  struct Case {
    const char* line;
    bool ok;
  };
  // The refused lines name a tray or module that does not exist, an unknown medium, a word in
  // place of a number, a missing medium and a negative count. The last line gives no count, which
  // fills the tray to its capacity.
  const Case cases[] = {
      {"tray medium 0 0 A3", true}, {"tray medium 0 5 A3", false}, {"tray medium 0 0 B5", false},
      {"tray medium 0 x A4", false}, {"tray medium 0 0", false},   {"tray fill 0 1 7", true},
      {"tray fill 9 0", false},     {"tray fill 0 1 -2", false},  {"tray fill 0 1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(table.Execute(c.line).ok, c.ok) << c.line;
  std::vector<sim::Module> modules = machine.Modules();
  EXPECT_EQ(modules[0].trays[0].medium, "A3");
  // The same tray was first set to 7 sheets and then filled, so the machine shows the full tray
  // while the second event still shows 7.
  EXPECT_EQ(modules[0].trays[1].sheets, modules[0].trays[1].capacity);
  // Three accepted lines, three events: a refused command reports nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, sim::Event::kTrayChanged);
  EXPECT_EQ(events[1].trayData.sheets, 7u);
}

// A call's treatment changed while the copier runs; a bad one leaves the controls as they were.
TEST(SimControlTable, CallCommandSetsOneCallsControl) {
  sim::Machine machine;
  sim::ControlTable table;
  sim::AddTrayCommands(table, machine);
  struct Case {
    const char* line;
    bool ok;
    sim::CallControls::Fault fault;  // SMExitPowerSaverModeV1's afterwards
  };
  // The lines run in order on one machine, so the expected treatment after a refused line is the
  // one that the last good line left. "late" without its milliseconds, for example, leaves the
  // earlier drop in force.
  const Case cases[] = {
      {"call SMExitPowerSaverModeV1=drop", true, sim::CallControls::kDrop},
      {"call SMExitPowerSaverModeV1=late", false, sim::CallControls::kDrop},
      {"call SMExitPowerSaverModeV1", false, sim::CallControls::kDrop},
      {"call", false, sim::CallControls::kDrop},
      {"call SMExitPowerSaverModeV1=late:250", true, sim::CallControls::kLate},
      {"call SMExitPowerSaverModeV1=answer", true, sim::CallControls::kAnswer},
      {"call SMExitPowerSaverModeV1=undecodable extra", false, sim::CallControls::kAnswer},
      {"call SMExitPowerSaverModeV1=refuse", true, sim::CallControls::kRefuse},
      {"call SMExitPowerSaverModeV1=lose-next", true, sim::CallControls::kLoseNext},
      {"call SMExitPowerSaverModeV1=lose", false, sim::CallControls::kLoseNext},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.Execute(c.line).ok, c.ok) << c.line;
    EXPECT_EQ(machine.Controls().calls["SMExitPowerSaverModeV1"].fault, c.fault) << c.line;
  }
  // Only the call that was named gets an entry.
  EXPECT_EQ(machine.Controls().calls.count("SMServiceLOAValuesV1"), 0u);
}

// A lost call is lost once: the call that takes the control uses it up; a refusal stays.
TEST(SimControlTable, LoseNextIsUsedUpByOneCall) {
  sim::Machine machine;
  std::string why;
  ASSERT_TRUE(machine.SetCallControl("CopyPromoteJobNextV1=lose-next", &why)) << why;
  ASSERT_TRUE(machine.SetCallControl("CopyDeleteJobV1=refuse", &why)) << why;
  EXPECT_EQ(machine.TakeCallControl("CopyPromoteJobNextV1").fault, sim::CallControls::kLoseNext);
  EXPECT_EQ(machine.TakeCallControl("CopyPromoteJobNextV1").fault, sim::CallControls::kAnswer);
  EXPECT_EQ(machine.TakeCallControl("CopyDeleteJobV1").fault, sim::CallControls::kRefuse);
  EXPECT_EQ(machine.TakeCallControl("CopyDeleteJobV1").fault, sim::CallControls::kRefuse);
  EXPECT_EQ(machine.TakeCallControl("CopySubmitJobV1").fault, sim::CallControls::kAnswer);
  // Asking about a call that was never set answers kAnswer without adding an entry for it.
  EXPECT_EQ(machine.Controls().calls.count("CopySubmitJobV1"), 0u);
}

// A copier held asleep (slow-to-wake with a delay longer than any test) wakes on "wake" alone, as a
// wake is reported; an awake one stays so.
TEST(SimControlTable, WakeEndsPowerSavingAtOnce) {
  sim::Machine machine(sim::Scenario::SlowToWake);
  // Ten minutes, so the step below cannot end the sleep by itself.
  machine.SetWakeDelayMs(600000);
  std::vector<sim::Event> events;
  machine.SetEventSink([&events](const sim::Event& e) { events.push_back(e); });
  sim::ControlTable table;
  sim::AddTrayCommands(table, machine);
  // Asks for the wake as a request from the PC would, which starts the delay; the copier still
  // sleeps after the next step.
  machine.ExitPowerSaver();
  machine.Tick();
  EXPECT_TRUE(machine.PowerSaver());
  // A stray argument is refused before anything changes, so the copier stays asleep.
  EXPECT_FALSE(table.Execute("wake now").ok);
  EXPECT_TRUE(machine.PowerSaver());
  EXPECT_EQ(table.Execute("wake").Line(), "ok");
  EXPECT_FALSE(machine.PowerSaver());
  EXPECT_TRUE(machine.Statuses().empty());
  ASSERT_EQ(events.size(), 2u);  // asleep no more, its status cleared
  EXPECT_EQ(events[0].kind, sim::Event::kPowerSaver);
  EXPECT_EQ(events[0].state, 0);
  EXPECT_EQ(events[1].kind, sim::Event::kStatusChanged);
  // A second "wake" is answered ok but adds no event, as the count at the end shows. The step in
  // between checks that the copier does not fall asleep again.
  EXPECT_EQ(table.Execute("wake").Line(), "ok");
  machine.Tick();
  EXPECT_FALSE(machine.PowerSaver());
  EXPECT_EQ(events.size(), 2u);
}

// Held steps leave a job where it is, whatever the steps; let go, it runs to its end.
TEST(SimControlTable, StepsHoldKeepsAJobWhereItIs) {
  sim::Machine machine;
  sim::ControlTable table;
  sim::AddTrayCommands(table, machine);
  uint32_t job = 0, doc = 0;
  ASSERT_EQ(machine.CreateJob(&job), sim::Result::kOk);
  ASSERT_EQ(machine.SetJobAttribute(job, sim::Machine::kAttributeQuantity, 2), sim::Result::kOk);
  ASSERT_EQ(machine.CreateDocument(job, &doc), sim::Result::kOk);
  ASSERT_EQ(machine.SubmitJob(job), sim::Result::kOk);
  ASSERT_EQ(machine.PromoteJob(job), sim::Result::kOk);
  // Already the state before the first step, because promotion starts the job. After the job's
  // number come its state, its phase (0 while scanning), the copies made, the quantity, how it
  // ended (-1 while it runs) and the tray, which is "-" until a copy is made.
  const std::string scanning = "ok " + std::to_string(job) + " 3 0 0 2 -1 -";
  EXPECT_FALSE(table.Execute("steps hold 1").ok);
  EXPECT_EQ(table.Execute("steps hold").Line(), "ok");
  // Far more steps than a job of two copies needs, so an unchanged answer can only come from the
  // hold.
  for (int i = 0; i < 10; ++i) machine.Tick();
  EXPECT_EQ(table.Execute("job state").Line(), scanning);
  EXPECT_EQ(table.Execute("steps go").Line(), "ok");
  for (int i = 0; i < 10; ++i) machine.Tick();
  // Finished: 2 of 2 copies, ended with 0, and paper from tray 0.0, as no tray was chosen.
  EXPECT_EQ(table.Execute("job state").Line(), "ok " + std::to_string(job) + " 7 -1 2 2 0 0.0");
}

// The copier's own file transfers on the control channel: arguments checked, one at a time, its
// state reported until it ends, and stopped on demand.
TEST(SimFileCommands, StatesAndBadArguments) {
  // Time limits are divided by ten so that the transfer gives up quickly. The setting holds for
  // the whole process, which is why the last line of the test puts it back to 1.
  win::SetTimeoutDivisorForTesting(10);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sim-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // The inner block destroys the transfers and the link before the folder is checked, so no file
    // can still be open or about to be written.
    devlink::test::LinkPair link;  // nothing listens on the PC's port 69
    sim::FileTransfers files(&link.peer.transport, folder.string());
    sim::ControlTable table;
    files.AddCommands(table);
    for (const char* bad : {"tftp get", "tftp put", "tftp get a b c", "tftp status now", "tftp stop all", "tftp open 1"})
      EXPECT_FALSE(table.Execute(bad).ok) << bad;
    // "tftp status" tells how the last transfer stands, while "tftp open" only tells whether one
    // is running now.
    EXPECT_EQ(table.Execute("tftp status").Line(), "ok idle");
    EXPECT_EQ(table.Execute("tftp open").Line(), "ok no");

    EXPECT_EQ(table.Execute("tftp get remote.bin").Line(), "ok");
    // Nobody answers the request, so the transfer is certain to be still waiting here.
    EXPECT_EQ(table.Execute("tftp status").Line(), "ok running");
    EXPECT_EQ(table.Execute("tftp open").Line(), "ok yes");
    EXPECT_FALSE(table.Execute("tftp put local.bin").ok);  // one at a time
    std::string status;
    // The condition stores the answer it tested, so the checks below see the very text that ended
    // the wait, and a timeout leaves "ok running" to be reported.
    win::TestWaitUntil([&] { return (status = table.Execute("tftp status").Line()) != "ok running"; }, 60000,
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    EXPECT_EQ(status.rfind("ok failed: ", 0), 0u) << status;
    EXPECT_NE(status.find(">> Aborting Transfer"), std::string::npos) << status;
    // The finished transfer is collected before the next one starts, as the simulator's main loop
    // does on each pass.
    files.Reap();

    EXPECT_EQ(table.Execute("tftp get remote.bin").Line(), "ok");
    EXPECT_EQ(table.Execute("tftp stop").Line(), "ok");
    // A stop is told apart from a failure, and it shows at once without a wait.
    EXPECT_EQ(table.Execute("tftp status").Line(), "ok stopped");
  }
  // Neither the failed nor the stopped transfer left a file.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
  win::SetTimeoutDivisorForTesting(1);
}

// The newest job's state on demand, as it scans, marks and completes; an earlier job by its
// number, with how it ended and the tray its copies came from.
TEST(SimControlTable, JobStateFollowsTheNewestJobOrOneByItsNumber) {
  sim::Machine machine;
  sim::ControlTable table;
  sim::AddTrayCommands(table, machine);
  EXPECT_EQ(table.Execute("job state").Line(), "ok none");
  // No job exists yet, so even the well-formed number 1 is refused; the others are not a single
  // job number.
  for (const char* bad : {"job state 1", "job state x", "job state 1 2", "job state -1"})
    EXPECT_FALSE(table.Execute(bad).ok) << bad;
  uint32_t first = 0, job = 0, doc = 0;
  ASSERT_EQ(machine.CreateJob(&first), sim::Result::kOk);
  // The second job is the newest from here on. Cancelling the first one below does not change
  // which job a bare "job state" describes.
  ASSERT_EQ(machine.CreateJob(&job), sim::Result::kOk);
  ASSERT_EQ(machine.SetJobAttribute(job, sim::Machine::kAttributeQuantity, 3), sim::Result::kOk);
  ASSERT_EQ(machine.CreateDocument(job, &doc), sim::Result::kOk);
  // The control channel counts modules and trays from zero, so this tray appears as 0.1 in the
  // answers.
  ASSERT_EQ(machine.ChooseTray(job, 1, 1, 2), sim::Result::kOk);  // the engine's second tray
  ASSERT_EQ(machine.SubmitJob(job), sim::Result::kOk);
  ASSERT_EQ(machine.PromoteJob(job), sim::Result::kOk);
  ASSERT_EQ(machine.CancelJob(first), sim::Result::kOk);
  const std::string id = std::to_string(job);
  std::vector<std::string> answers{table.Execute("job state").Line()};
  // Keeps one answer per step, the first taken before any step, so the marking state is found at
  // whichever step it occurs. The limit of 20 steps ends the loop when the job never completes,
  // and the check of the last answer then fails.
  for (int i = 0; i < 20 && answers.back() != "ok " + id + " 7 -1 3 3 0 0.1"; ++i) {
    machine.Tick();
    answers.push_back(table.Execute("job state").Line());
  }
  EXPECT_EQ(answers.front(), "ok " + id + " 3 0 0 3 -1 -");  // scanning
  EXPECT_NE(std::find(answers.begin(), answers.end(), "ok " + id + " 3 1 1 3 -1 0.1"),
            answers.end());  // marking
  EXPECT_EQ(answers.back(), "ok " + id + " 7 -1 3 3 0 0.1");
  EXPECT_EQ(table.Execute("job state " + id).Line(), answers.back());
  // The first job, deleted before it made a copy: completed with the reason "deleted".
  EXPECT_EQ(table.Execute("job state " + std::to_string(first)).Line(),
            "ok " + std::to_string(first) + " 7 -1 0 1 3 -");
  // One past the newest number: no such job was made.
  EXPECT_FALSE(table.Execute("job state " + std::to_string(job + 1)).ok);
}
