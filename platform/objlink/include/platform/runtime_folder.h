// Whether the object link's runtime folder (RuntimeFolder) can serve, for a program's start.
#pragma once

#include <string>

namespace win {

// True when the runtime folder serves (made when missing); else false with what is wrong with it.
bool RuntimeFolderUsable(std::string* problem);

}  // namespace win
