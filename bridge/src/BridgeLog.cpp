#include "BridgeLog.h"

void LogText(unsigned type, const std::string& info, const std::string& text) {
  PostLogMessage(type, info, text);
}
