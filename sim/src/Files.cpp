/*
 * Runs TFTP transfers for the copier on request from the control table and keeps one status text
 * about them. Start sets the status to "running"; PostOutFromCore, called when the transfer ends,
 * turns it into "succeeded" or "failed", while Stop makes it "stopped". lock_ guards status_ and
 * own_, but is released for the calls that create or abandon a transfer, because the end of a
 * transfer takes the same lock.
 */
#include "sim/Files.h"

#include "link/Network.h"

namespace sim {

FileTransfers::FileTransfers(devlink::HadraTransport* transport, const std::string& folder)
    : service_(transport, timers_.Clock(), folder, this) {
  service_.StartListener();
}

void FileTransfers::AddCommands(ControlTable& table) {
  table.Add("tftp get", [this](const std::vector<std::string>& args) { return Start(false, args); });
  table.Add("tftp put", [this](const std::vector<std::string>& args) { return Start(true, args); });
  table.Add("tftp status", [this](const std::vector<std::string>& args) {
    if (!args.empty()) return ControlAnswer::Error("no arguments expected");
    std::lock_guard<std::mutex> l(lock_);
    return ControlAnswer::Ok(status_);
  });
  table.Add("tftp open", [this](const std::vector<std::string>& args) {
    if (!args.empty()) return ControlAnswer::Error("no arguments expected");
    return ControlAnswer::Ok(service_.Current() != nullptr ? "yes" : "no");
  });
  table.Add("tftp stop", [this](const std::vector<std::string>& args) {
    return args.empty() ? Stop() : ControlAnswer::Error("no arguments expected");
  });
}

ControlAnswer FileTransfers::Start(bool put, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2)
    return ControlAnswer::Error(put ? "expected: tftp put LOCAL [REMOTE]" : "expected: tftp get REMOTE [LOCAL]");
  // The names go as they are: the PC decides what it serves.
  const std::string& named = args[0];
  // With one name both sides use it: "tftp get a.bin" has a.bin as source and as destination.
  const std::string& other = args.size() == 2 ? args[1] : args[0];
  devlink::FtpRequest request;
  request.command = put ? devlink::kFtpPut : devlink::kFtpGet;
  request.source = named;
  request.destination = other;
  request.mode = "octet";
  request.peerAddress = devlink::NET_ADDR_PC;
  std::string before;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (status_ == "running") return ControlAnswer::Error("a transfer of the copier is running");
    before = status_;
    // Claimed before the transfer exists, so a second Start meanwhile is refused; the old text
    // returns if none is created.
    status_ = "running";
  }
  // Not under the lock: a transfer that cannot start ends at once, with its answer.
  bool created = false;
  devlink::CTFtpClient* transfer =
      service_.CreateFtpClient(request, "<TarnelRequest>tftp</TarnelRequest>", devlink::kFtpRoleClient, 0, &created);
  std::lock_guard<std::mutex> l(lock_);
  if (!created) {
    status_ = before;
    return ControlAnswer::Error("a transfer asked for by the PC is running");
  }
  // A transfer that has already ended has replaced "running", and its pointer must not be kept.
  if (status_ == "running") own_ = transfer;
  return ControlAnswer::Ok();
}

ControlAnswer FileTransfers::Stop() {
  {
    std::lock_guard<std::mutex> l(lock_);
    // Changed before Abandon, so an end reported during that call finds no "running" and leaves
    // "stopped" in place.
    own_ = nullptr;
    if (status_ == "running") status_ = "stopped";
  }
  service_.Abandon();
  return ControlAnswer::Ok();
}

// The end of the copier's own transfer (inside its trigger, the transfer still there).
void FileTransfers::PostOutFromCore(const std::string& text) {
  std::lock_guard<std::mutex> l(lock_);
  if (status_ != "running") return;
  if (text.find(">ftp_success<") != std::string::npos) {
    status_ = "succeeded";
  } else {
    status_ = "failed";
    if (own_ != nullptr) {
      // Lines "a" and "b" give "failed: a; b": the first separator is chosen while the text is
      // still just "failed".
      for (const std::string& line : own_->Lines()) status_ += (status_ == "failed" ? ": " : "; ") + line;
    }
  }
  own_ = nullptr;
}

}  // namespace sim
