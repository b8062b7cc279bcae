// copier-sim's file transfers: the link layer's TFTP service with its listener on port 69, confined
// to one folder, and the copier's own reads and writes of the PC's files, asked for on the control
// channel.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "link/Tftp.h"
#include "link/TimerThread.h"
#include "sim/Control.h"

namespace sim {

class FileTransfers : private devlink::TftpHost {
 public:
  FileTransfers(devlink::HadraTransport* transport, const std::string& folder);
  ~FileTransfers() override = default;
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // Deletes the transfers that have ended (the program's loop).
  void Reap() { service_.Reap(); }
  // "tftp get REMOTE [LOCAL]": the copier reads a file of the PC into its folder; "tftp put LOCAL
  // [REMOTE]": it writes one of its folder to the PC (both answered once started); "tftp status":
  // idle, running, succeeded, stopped or failed with the transfer's lines, of the last of these;
  // "tftp open": yes while any transfer (also one the PC asked for) has not closed, else no;
  // "tftp stop": every transfer of the copier ends at once, without a word to the PC.
  void AddCommands(ControlTable& table);

 private:
  void PostOutFromCore(const std::string& text) override;
  ControlAnswer Start(bool put, const std::vector<std::string>& args);
  ControlAnswer Stop();

  devlink::SimulatedTimerThread timers_;
  devlink::TftpService service_;
  std::mutex lock_;
  std::string status_ = "idle";
  devlink::CTFtpClient* own_ = nullptr;  // the copier's own transfer while it runs
};

}  // namespace sim
