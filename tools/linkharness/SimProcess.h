// copier-sim as a child process on a serial pseudo-terminal: started with extra arguments, the PC's
// end of its line read from its output, stopped (and reaped) by the destructor whatever happened.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace linkharness {

class SimProcess {
 public:
  // program: the copier-sim binary; it is started as "program --serial args...".
  SimProcess(const std::string& program, const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The PC's end of the line; empty when the simulator did not name one in time.
  const std::string& Pty() const { return pty_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pty_;
};

}  // namespace linkharness
