#include "BridgeLog.h"

#include "xmlutil/SecretMask.h"

void LogText(unsigned type, const std::string& info, const std::string& text) {
  PostLogMessage(type, MaskSecrets(std::string_view(info)), MaskSecrets(std::string_view(text)));
}
