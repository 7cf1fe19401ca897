// Shared checks for the fuzz targets: the split of the written events and the wire-format
// rules that every event line must meet, whatever the input was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plovern::fuzz {

// Reports a broken property with the offending detail and aborts, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);

// Everything the event writer wrote, split into lines; fails if the text does
// not end with a line break (a torn last line).
std::vector<std::string> event_lines(const std::string& text);

// Checks one event line against the wire format (UTF-8, compact, one JSON
// object, member names in ascending byte order with `type` last) and returns it
// with its members in wire order.
nlohmann::ordered_json parse_event_line(const std::string& line);

}  // namespace plovern::fuzz
