// Texts that cross function and program boundaries: bytes (UTF-8 by convention) that keep a null
// text apart from an empty one.
#pragma once

#include <optional>
#include <string>

using Bstr = std::optional<std::string>;
