// Filling the fixed-size name fields of ma_device_id and ma_device_info.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace plovern::audio {

// Copies `text` and its terminating NUL into `field`. False, and the field
// left empty, when it does not fit or holds a NUL: an identifier cut short
// or cut at a NUL would name another device.
template <std::size_t N>
bool copy_name(std::string_view text, char (&field)[N]) noexcept {
  field[0] = '\0';
  if (text.size() >= N || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// Copies UTF-8 `text` into `field`, cut where it does not fit at the start of
// a character rather than inside one, and at a NUL.
template <std::size_t N>
void copy_description(std::string_view text, char (&field)[N]) noexcept {
  text = text.substr(0, text.find('\0'));
  std::size_t size = text.size();
  if (size >= N) {
    size = N - 1;
    // Back up over continuation bytes (10xxxxxx) to the start of the character.
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
      --size;
    }
  }
  std::memcpy(field, text.data(), size);
  field[size] = '\0';
}

}  // namespace plovern::audio
