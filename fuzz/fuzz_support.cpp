/*
 * Turns the text written by an event writer into checked JSON events for the fuzz targets. Text is
 * first split at line breaks, then each line passes through UTF-8, JSON, canonical-form and
 * member-order checks, each relying on the ones before it. A broken rule ends the process through
 * `fail`, so code after a check may assume it held.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace plovern::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

// The lead byte fixes the sequence length and the range allowed for the second byte; later bytes
// need only 0x80 to 0xBF. For E0 9F 80 the second byte must be at least A0, so the result is the
// index of E0.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end is excluded whole: 'a' E2 82 gives 1. This also keeps the loop
    // below in bounds.
    if (i + length > text.size()) {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (byte < min || byte > max) {
        return i;
      }
    }
    i += length;
  }
  return i;
}

std::vector<std::string> event_lines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') {
    fail("output ends inside a line", text.substr(text.size() > 200 ? text.size() - 200 : 0));
  }
  std::vector<std::string> result;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Never npos, because the text is known to end in '\n'. "a\n\n" gives "a" and an empty line.
    const std::size_t end = text.find('\n', begin);
    result.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return result;
}

nlohmann::ordered_json parse_event_line(const std::string& line) {
  if (!is_valid_utf8(line)) {
    fail("event line is not valid UTF-8", line);
  }
  nlohmann::ordered_json event;
  try {
    event = nlohmann::ordered_json::parse(line);
  } catch (const std::exception& error) {
    fail("event line is not one JSON text", line + "\n  " + error.what());
  }
  if (!event.is_object() || event.empty()) {
    fail("event is not a non-empty JSON object", line);
  }
  // Writing the parsed value back exposes what parsing forgives, such as spaces between tokens or
  // a repeated member name.
  if (event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) != line) {
    fail("event line is not compact canonical JSON", line);
  }
  std::string previous;
  bool first = true;
  for (auto member = event.begin(); member != event.end(); ++member) {
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    if (!first && !(previous < member.key())) {
      fail("event members are not in ascending byte order", line);
    }
    previous = member.key();
    first = false;
  }
  // The name is compared first, so `event["type"]` never inserts a missing member.
  if (previous != "type" || !event["type"].is_string()) {
    fail("`type` is not the last member or not a string", line);
  }
  return event;
}

}  // namespace plovern::fuzz
