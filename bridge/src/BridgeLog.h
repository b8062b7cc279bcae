// Log records of the bridge that carry a received or sent text: the accounting user number in
// it is masked.
#pragma once

#include <string>

#include "common/Logger.h"

void LogText(unsigned type, const std::string& info, const std::string& text);
