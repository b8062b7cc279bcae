/*
 * Little-endian access that does not depend on host byte order, and the socket helpers that
 * usb.cpp defines.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb.h"

namespace usb {

// The top byte is cast before its shift, which could otherwise reach an int's sign bit.
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes);
bool ReadFrame(int fd, Frame* frame);
bool PeerIsSameUser(int fd);

}  // namespace usb
