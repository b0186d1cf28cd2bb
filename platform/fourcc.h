// Four-character codes packed into 32 bits, the first character the most
// significant byte.
#pragma once

#include <cstdint>

namespace tavlo {

constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

}  // namespace tavlo
