// Masks the secrets a text may carry before it is logged or shown: the accounting user number
// (the parameter list of a "TripleAGetAccountV1" request or of its answer, which keeps the
// request) and every PIN (elements and attributes named "pin" or "pinNumber", any prefix). Each
// secret's text becomes kSecretMask; tags, blanks and everything else stay as they are. Works
// on any text, well-formed or not: a secret cut off by the end of the text is masked to the end.
#pragma once

#include <string>
#include <string_view>

#include "platform/bstr.h"

inline constexpr const char* kSecretMask = "****";

std::string MaskSecrets(std::string_view text);
// Null stays null.
Bstr MaskSecrets(const Bstr& text);
