// Holds one port through the serial library until its standard input closes.
//   porthelper_port_holder <ports.ini> <COMn>     prints "held" once the port is open
#include <unistd.h>

#include <cstdio>

#include "platform/serial.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  win::SetCommPortSettingsFile(argv[1]);
  win::HCOMM port = win::OpenCommPort(argv[2]);
  if (port == nullptr) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  win::CloseCommPort(port);
  return 0;
}
