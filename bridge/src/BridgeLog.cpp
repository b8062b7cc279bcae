#include "BridgeLog.h"

#include "common/LogWanted.h"
#include "xmlutil/SecretMask.h"

void LogText(unsigned type, const std::string& info, const std::string& text) {
  if (!IsLogWanted()) return;  // masking a whole document costs more than the request
  PostLogMessage(type, MaskSecrets(std::string_view(info)), MaskSecrets(std::string_view(text)));
}
