// Where the running program lies: every program finds its peers and its runtime folders there.
#pragma once

#include <string>

namespace win {

// The folder of the running executable, without a trailing slash.
std::string ModuleDirectory();

}  // namespace win
