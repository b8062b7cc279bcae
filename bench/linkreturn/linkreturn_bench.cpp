// The copier's link lost and given back many times at varied moments, over serial and then USB,
// with Tolvi under Xvfb: each return counts when Tolvi says "ready to copy" again and a job typed
// at the keyboard completes (e2e/tests/linkreturn.h). Prints the count per link out of the
// returns made, and every return that failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Desktop.h"
#include "Run.h"
#include "benchsettings.h"
#include "linkreturn.h"

namespace {

// A run on the link, ready to copy; null (said why) when it would not start.
std::unique_ptr<e2e::Run> StartReady(chain::Link link) {
  auto run = std::make_unique<e2e::Run>(e2e::RunOptions{.link = link});
  std::string error;
  if (!run->Start(&error)) {
    std::printf("  the run did not start: %s\n", error.c_str());
    return nullptr;
  }
  if (run->WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs) < 0) {
    std::printf("  the first \"ready to copy\" was not heard\n%s\n", run->Logs().c_str());
    return nullptr;
  }
  return run;
}

void End(std::unique_ptr<e2e::Run>& run) {
  if (!run) return;
  run->CloseTolvi();
  run->WaitTolvi();
  std::string left;
  run->CheckEnd(&left);
  run.reset();
}

// The returns on one link; true when every one counted.
bool OnLink(chain::Link link, const char* name, int rounds) {
  std::printf("%s: %d returns, the moments in turn\n", name, rounds);
  std::fflush(stdout);
  int counted = 0;
  std::vector<double> seconds;
  std::unique_ptr<e2e::Run> run;
  // LINKRETURN_MOMENT=1..4: that moment only (1 idle ... 4 right after "Connected").
  const char* only = std::getenv("LINKRETURN_MOMENT");
  const int chosen = only ? std::atoi(only) : 0;
  if (only && (chosen < 1 || chosen > static_cast<int>(linkreturn::kMoments.size()))) {
    std::printf("LINKRETURN_MOMENT must be 1 to %zu; all moments taken in turn\n", linkreturn::kMoments.size());
  }
  for (int i = 0; i < rounds; ++i) {
    const size_t at = chosen >= 1 && chosen <= static_cast<int>(linkreturn::kMoments.size())
                          ? static_cast<size_t>(chosen - 1)
                          : static_cast<size_t>(i) % linkreturn::kMoments.size();
    const linkreturn::Moment moment = linkreturn::kMoments[at];
    if (!run && !(run = StartReady(link))) continue;
    const auto start = std::chrono::steady_clock::now();
    const std::string why = linkreturn::LoseAndReturn(*run, moment);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (why.empty()) {
      ++counted;
      seconds.push_back(s);
      continue;
    }
    std::printf("  return %d (%s) failed after %.1f s: %s\n", i + 1, linkreturn::Name(moment), s, why.c_str());
    if (std::getenv("LINKRETURN_LOGS") != nullptr) std::printf("%s\n", run->Logs().c_str());
    std::fflush(stdout);
    End(run);  // a fresh run for the returns left
  }
  End(run);
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds.empty() ? 0 : seconds[seconds.size() / 2];
  const double longest = seconds.empty() ? 0 : seconds.back();
  std::printf("%s: %d of %d returns reached \"ready to copy\" and completed a job (goal: %d of %d); "
              "a return with its job took %.1f s (median), %.1f s at most   [load %s]\n",
              name, counted, rounds, rounds, rounds, median, longest, benchsettings::LoadAverage().c_str());
  std::fflush(stdout);
  return counted == rounds;
}

}  // namespace

int main() {
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) {
      std::printf("linkreturn_bench: %s is not installed; nothing measured\n", program);
      return 0;
    }
  }
  int rounds = 50;
  if (const char* v = std::getenv("LINKRETURN_ROUNDS")) rounds = std::max(1, std::atoi(v));
  // LINKRETURN_LINK=serial or usb: that link only.
  const std::string only = std::getenv("LINKRETURN_LINK") ? std::getenv("LINKRETURN_LINK") : "";
  const bool serial = only == "usb" || OnLink(chain::Link::serial, "serial", rounds);
  const bool usb = only == "serial" || OnLink(chain::Link::usb, "usb", rounds);
  return serial && usb ? 0 : 1;
}
