#pragma once

#include <string>

namespace plovern {

// Returns `text` with every byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD. Valid text comes back unchanged.
std::string to_valid_utf8(const std::string& text);

}  // namespace plovern
