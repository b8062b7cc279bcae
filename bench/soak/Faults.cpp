#include "Faults.h"

#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "Desktop.h"

namespace soak {

namespace {

std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

// A router client's registration for one notification type, as routerdrv's sendtext takes it.
std::string Registration(const std::string& type) {
  return "<TarnelDoc>\\n\\t<TarnelNotifyRequest>\\n\\t\\t<kivoreq:RequestType>RegisterForNotify</"
         "kivoreq:RequestType>"
         "\\n\\t\\t<kivoreq:ParameterList array = \"true\"><value>" +
         type + "</value></kivoreq:ParameterList>\\n\\t</TarnelNotifyRequest>\\n</TarnelDoc>\\n";
}

// A request every copier answers, as routerdrv's sendtext and repeat take it.
const std::string kVersionRequest =
    "<TarnelDoc>\\n\t<TarnelLvl1Info><ThreadID>0x00000066</ThreadID><transId>1</transId></"
    "TarnelLvl1Info>\\n"
    "\t<TarnelRequest>\\n\t\t<kivoreq:RequestType>SMGetSWVersionV1</kivoreq:RequestType>\\n"
    "\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\\n\t</TarnelRequest>\\n</TarnelDoc>\\n";

}  // namespace

Affinity HoldTo(const std::vector<pid_t>& pids, const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(cpus);
  for (std::string cpu; std::getline(in, cpu, ',');) CPU_SET(std::atoi(cpu.c_str()), &set);
  Affinity before;
  // Each thread has its own mask: every thread of each process is held.
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      cpu_set_t mask;
      if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
      if (sched_setaffinity(tid, sizeof set, &set) == 0) before.emplace_back(tid, mask);
    }
  }
  return before;
}

void Release(const Affinity& before) {
  for (const auto& [tid, mask] : before) sched_setaffinity(tid, sizeof mask, &mask);
}

const std::vector<Fault>& AllFaults() {
  // name, kind, program, cuts nothing, loses the copier, its length
  static const std::vector<Fault> all{
      {"copier-off", Kind::copierOff, nullptr, false, true, 1000, 20000},
      {"link-down", Kind::linkDown, nullptr, false, true, 1000, 30000},
      {"kill-Tolvi", Kind::kill, "Tolvi"},
      {"kill-bridge", Kind::kill, "HalbrinClient", false, true},
      {"kill-router", Kind::kill, "TarnelClientLib", false, true},
      {"kill-machsvcs", Kind::kill, "TarnelMachSvcs", false, true},
      // The router cuts off a client it cannot deliver to: a stopped bridge loses its way to the
      // copier.
      {"stop-bridge", Kind::stop, "HalbrinClient", false, true, 200, 20000},
      {"stop-router", Kind::stop, "TarnelClientLib", false, false, 200, 20000},
      {"stop-machsvcs", Kind::stop, "TarnelMachSvcs", false, false, 200, 20000},
      {"stop-logview", Kind::stop, "logview", true, false, 200, 20000},
      // Past the bridge's 20 s command wait: told as not responding, and the job followed after.
      {"freeze-router", Kind::stop, "TarnelClientLib", false, false, 21000, 45000},
      {"freeze-machsvcs", Kind::stop, "TarnelMachSvcs", false, false, 21000, 45000},
      {"flood", Kind::flood, nullptr, true},
      {"stall", Kind::stall, nullptr, true, false, 5000, 60000},
      {"cpu-hog", Kind::cpuHog, nullptr, true, false, 5000, 40000},
      {"load", Kind::load, nullptr, true},
      {"registration", Kind::registration, nullptr, true},
  };
  return all;
}

bool LeavesTheChain(const Fault& fault) {
  // A flood raises the router's and machine services' heaps to a new high-water mark, so each
  // flood's window, to half a minute after it, is not judged for their growth: floods among them
  // leave less time judged.
  return fault.cutsNothing && fault.kind != Kind::load && fault.kind != Kind::flood;
}

Injector::~Injector() {
  EndHog();
  for (auto& client : flood_) client->Stop();
  if (heavy_) heavy_->Stop();
  if (stallClient_) stallClient_->Stop();
}

void Injector::Prepare(const Fault& fault, e2e::Run& run) {
  if (fault.kind == Kind::flood) PrepareFlood(run);
  if (fault.kind == Kind::stall) PrepareStall(run);
}

std::unique_ptr<Active> Injector::Begin(const Fault& fault, e2e::Run& run, std::string* trouble) {
  auto active = std::make_unique<Active>();
  active->fault = &fault;
  chain::Chain& chain = run.Chain();
  switch (fault.kind) {
    case Kind::copierOff: {
      // Off at once, as by its switch; on again, at the lift, with its jobs numbered from 1.
      active->ms = Uniform(fault.minMs, fault.maxMs);
      chain.Sim("steps hold");
      if (beforeCopierOff_) beforeCopierOff_();
      std::string error;
      if (!chain.KillSim(&error)) *trouble += error;
      active->what = std::string(fault.name) + " " + Seconds(active->ms);
      break;
    }
    case Kind::linkDown: {
      active->ms = Uniform(fault.minMs, fault.maxMs);
      const std::string answer = chain.Sim("link down");
      if (answer != "ok") *trouble += "link down: \"" + answer + "\"";
      active->what = std::string(fault.name) + " " + Seconds(active->ms);
      break;
    }
    case Kind::kill:
    case Kind::stop:
      active->what = Signal(fault, run, *active, trouble);
      break;
    case Kind::flood:
      if (!floodReady_) PrepareFlood(run);
      watch_.FloodBegins();
      active->what = Flood(*active);
      break;
    case Kind::stall:
      if (!stallClient_) PrepareStall(run);
      active->ms = Uniform(fault.minMs, fault.maxMs);
      active->what = Stall(*active);
      break;
    case Kind::cpuHog: {
      const int workers = Uniform(2, 8);
      active->ms = Uniform(fault.minMs, fault.maxMs);
      active->process = Hog(workers, active->ms);
      active->what = "cpu-hog " + std::to_string(workers) + " workers " + Seconds(active->ms);
      break;
    }
    case Kind::load:
      active->what = Load(run, *active, trouble);
      break;
    case Kind::registration: {
      // One of the session's event registrations: never answered, or answered late (some past
      // the bridge's 20 s command wait).
      static const char* const kCalls[] = {
          "ENSRegForSrvAttChngEventV1", "ENSRegForSrvObjAttChngEventV1", "ENSRegForAllJobsEventV1",
          "ENSRegForAllJobsAttChngEventV1", "ENSRegForEventV1"};
      active->call = kCalls[Uniform(0, 4)];
      const std::string how =
          Uniform(0, 1) == 0 ? "drop" : "late:" + std::to_string(Uniform(2000, 30000));
      const std::string answer = chain.Sim("call " + active->call + "=" + how);
      if (answer.rfind("ok", 0) != 0)
        *trouble += "call " + active->call + "=" + how + ": \"" + answer + "\"";
      active->what = std::string(fault.name) + " " + active->call + "=" + how;
      break;
    }
  }
  return active;
}

void Injector::Lift(Active& active, e2e::Run& run, std::string* trouble) {
  chain::Chain& chain = run.Chain();
  switch (active.fault->kind) {
    case Kind::copierOff: {
      std::string error;
      if (!chain.StartSim(&error))
        *trouble += error;
      else
        watch_.Name(chain.SimPid(), "copier-sim");
      break;
    }
    case Kind::linkDown: {
      const std::string up = chain.Sim("link up");
      if (up.rfind("ok", 0) != 0) *trouble += "link up: \"" + up + "\"";
      break;
    }
    case Kind::stop:
      stops_.Resume(active.pid);
      break;
    case Kind::stall:
      active.process->Write("quit");
      if (active.process->Wait(60000) < 0) active.process->Kill();
      break;
    case Kind::cpuHog:
      // It ends at its own time-out.
      for (int waited = 0; active.process->Wait(0) < 0 && waited < 30000; waited += 250)
        pause_(250);
      active.process->Stop();
      break;
    case Kind::load:
      if (active.process) active.process->Stop();
      Release(active.held);
      break;
    case Kind::registration: {
      const std::string answer = chain.Sim("call " + active.call + "=answer");
      if (answer.rfind("ok", 0) != 0 && chain.SimPid() > 0)
        *trouble += "call " + active.call + "=answer: \"" + answer + "\"";
      break;
    }
    case Kind::kill:
    case Kind::flood:
      break;
  }
}

std::vector<pid_t> Injector::Programs(const Fault& fault, e2e::Run& run) {
  const std::string program = fault.program;
  std::vector<pid_t> pids;
  if (program == "Tolvi") {
    pids.push_back(run.TolviPid());
  } else if (program == "logview") {
    pids.push_back(run.Chain().ViewerPid());
  } else {
    for (const chain::RunProcess& p : run.ChainProcesses())
      if (p.program == program) pids.push_back(p.pid);
  }
  std::erase_if(pids, [](pid_t pid) { return pid <= 0; });
  return pids;
}

bool Injector::Ready(const Fault& fault, e2e::Run& run) {
  if (fault.kind != Kind::kill && fault.kind != Kind::stop) return true;
  located_ = &fault;
  pids_ = Programs(fault, run);
  return !pids_.empty();
}

std::string Injector::Signal(const Fault& fault, e2e::Run& run, Active& active,
                             std::string* trouble) {
  const std::string program = fault.program;
  // Those found for it just before, while still the run's own (a pid noted earlier may have gone
  // to another program since).
  std::vector<pid_t> pids;
  if (located_ == &fault) {
    const std::string ours = "XDG_RUNTIME_DIR=" + run.Chain().RuntimeFolder();
    for (pid_t pid : pids_)
      if (win::EnvironmentHolds("/proc/" + std::to_string(pid), ours)) pids.push_back(pid);
  }
  located_ = nullptr;
  if (pids.empty()) pids = Programs(fault, run);
  if (pids.empty()) {
    active.done = false;
    return std::string(fault.name) + ": no " + program + " was running";
  }
  const pid_t pid = pids[static_cast<size_t>(Uniform(0, static_cast<int>(pids.size()) - 1))];
  const std::string which = std::string(fault.name) + " (" + std::to_string(pid) + ")";
  if (fault.kind == Kind::kill) {
    if (::kill(pid, SIGKILL) != 0) *trouble += "cannot kill " + program;
    return which;
  }
  active.ms = Uniform(fault.minMs, fault.maxMs);
  active.pid = pid;
  if (!stops_.Stop(pid)) *trouble += "cannot stop " + program;
  return which + " " + Seconds(active.ms);
}

void Injector::PrepareFlood(e2e::Run& run) {
  // Each client attaches to the router and waits to be told to go.
  const int clients = Uniform(1, 8);
  for (int i = 0; i < clients; ++i) {
    auto client = std::make_unique<TestProcess>();
    if (!client->Start(SOAK_LOAD_CLIENT, {"--load-client"}, run.Chain().Environment(),
                       run.Chain().Folder()))
      continue;
    watch_.Name(client->Pid(), "flood client");
    flood_.push_back(std::move(client));
  }
  // One time in two also a client that sends many more and takes its answers as they come.
  heavyRequests_ = 0;
  if (Uniform(0, 1) == 0) {
    const int requests = Uniform(500, 3000);
    heavy_ = std::make_unique<TestProcess>();
    if (heavy_->Start(SOAK_ROUTERDRV, {"client"}, run.Chain().Environment(),
                      run.Chain().Folder()) &&
        heavy_->WaitOutput("ready", 30000)) {
      watch_.Name(heavy_->Pid(), "flood client");
      heavy_->Write("quiet");
      heavyRequests_ = requests;
    }
  }
  floodReady_ = true;
}

std::string Injector::Flood(Active& active) {
  floodReady_ = false;
  // Each sends its 60 requests at once when told to go; one that found no router has ended.
  int going = 0;
  for (auto& client : flood_) {
    if (client->Wait(0) >= 0) continue;
    client->Write("g");
    ++going;
  }
  std::string what = "flood " + std::to_string(going) + " clients x 60 requests";
  if (heavyRequests_ > 0) {
    heavy_->Write("repeat " + std::to_string(heavyRequests_) + " " + kVersionRequest);
    what += " and 1 x " + std::to_string(heavyRequests_);
  }
  if (going == 0 && heavyRequests_ == 0) {
    active.done = false;
    return "flood: no client reached a router";
  }
  return what;
}

std::string Injector::FloodAccounted(int limitMs) {
  std::string missing;
  for (auto& client : flood_) {
    const pid_t pid = client->Pid();
    if (client->Wait(limitMs) < 0) {
      missing += "flood client " + std::to_string(pid) + " still waits for answers after " +
                 Seconds(limitMs) + "; ";
      client->Kill();
      continue;
    }
    const std::string& out = client->Output();
    int lost = 0, twice = 0;
    const size_t end = out.rfind("end ");
    if (out.find("no-router") != std::string::npos) continue;  // the router was away: nothing sent
    if (end == std::string::npos ||
        std::sscanf(out.c_str() + end, "end %d %d", &lost, &twice) != 2) {
      missing += "flood client " + std::to_string(pid) + " ended without its tally; ";
    } else if (lost != 0 || twice != 0) {
      missing += "flood client " + std::to_string(pid) + ": " + std::to_string(lost) +
                 " requests unanswered, " + std::to_string(twice) + " answered twice; ";
    }
  }
  flood_.clear();
  if (heavy_) {
    heavy_->Write("quit");
    if (heavy_->Wait(limitMs) < 0) missing += "the heavy flood client did not end after quit; ";
    heavy_->Stop();
    heavy_.reset();
  }
  watch_.FloodOver();
  return missing;
}

void Injector::PrepareStall(e2e::Run& run) {
  // It takes its time over each document: some stalls stay under the router's limit on a
  // delivery, others pass it.
  stallDelayMs_ = Uniform(1000, 15000);
  stallClient_ = std::make_unique<TestProcess>();
  TestProcess& client = *stallClient_;
  if (!client.Start(SOAK_ROUTERDRV, {"client"}, run.Chain().Environment(), run.Chain().Folder()) ||
      !client.WaitOutput("ready", 30000)) {
    client.Stop();
    return;
  }
  watch_.Name(client.Pid(), "stall client");
  client.Write("quiet");
  client.Write("sinkdelay " + std::to_string(stallDelayMs_));
}

std::string Injector::Stall(Active& active) {
  active.process = std::move(stallClient_);
  TestProcess& client = *active.process;
  if (client.Pid() <= 0 || client.Wait(0) >= 0) {
    client.Stop();
    active.ms = 0;
    active.done = false;
    return "stall: the client found no router";
  }
  // Registered for the job's notifications and the connection news.
  for (const char* type : {"CopyJobAttNotifyParams", "JobNotifyParams", "MachConnChange"})
    client.Write("sendtext " + Registration(type));
  return "stall " + Seconds(active.ms) + ", " + Seconds(stallDelayMs_) + " a document";
}

std::string Injector::Load(e2e::Run& run, Active& active, std::string* trouble) {
  if (e2e::FindProgram("stress-ng").empty()) return "load: stress-ng is not installed";
  // Two CPUs for the chain and 8-16 hog workers: a load of 30-50 on them, whatever the rest does.
  const std::string cpus =
      std::to_string(Uniform(0, 3) * 2) + "," + std::to_string(Uniform(0, 3) * 2 + 1);
  const int workers = Uniform(8, 16);
  std::vector<pid_t> held{run.TolviPid(), run.Chain().SimPid()};
  for (const chain::RunProcess& p : run.ChainProcesses()) held.push_back(p.pid);
  active.held = HoldTo(held, cpus);
  active.process = std::make_unique<TestProcess>();
  if (!active.process->Start(e2e::FindProgram("stress-ng"),
                             {"--cpu", std::to_string(workers), "--taskset", cpus, "--quiet"}, {},
                             "/"))
    *trouble += "stress-ng did not start";
  watch_.Name(active.process->Pid(), "stress-ng");
  return "load " + std::to_string(workers) + " workers on CPUs " + cpus + " with the chain";
}

std::unique_ptr<TestProcess> Injector::Hog(int workers, int ms) {
  auto hog = std::make_unique<TestProcess>();
  if (e2e::FindProgram("stress-ng").empty()) return hog;
  hog->Start(e2e::FindProgram("stress-ng"),
             {"--cpu", std::to_string(workers), "--timeout", std::to_string(ms / 1000 + 1) + "s",
              "--quiet"},
             {}, "/");
  watch_.Name(hog->Pid(), "stress-ng");
  return hog;
}

std::string Injector::StartHog() {
  if (e2e::FindProgram("stress-ng").empty()) return "cpu-hog: stress-ng is not installed";
  const int workers = Uniform(2, 8);
  hogMs_ = Uniform(5000, 40000);
  hog_ = Hog(workers, hogMs_);
  return "cpu-hog " + std::to_string(workers) + " workers " + Seconds(hogMs_);
}

void Injector::EndHog() {
  if (!hog_) return;
  // It ends at its own time-out.
  for (int waited = 0; hog_->Wait(0) < 0 && waited < hogMs_ + 30000; waited += 250) pause_(250);
  hog_->Stop();
  hog_.reset();
}

}  // namespace soak
