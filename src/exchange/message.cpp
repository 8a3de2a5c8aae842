/*
 * Wraps a service-processor message in its exchange frame, closed by the check byte that usb_cksum
 * computes.
 */
#include "exchange/message.h"

#include <cstring>

#include "splink.h"

int usb_cksum(const unsigned char* message, int count) {
  uint8_t sum = 0;
  for (; count > 0; --count) sum = static_cast<uint8_t>(sum + *message++);
  // Negated so that message and check byte add up to 0 modulo 256: bytes 5 and 2 give 249.
  return static_cast<uint8_t>(-sum);
}

namespace splink {

void write_frame(unsigned char* area, const unsigned char* message, int length) {
  int frame_length = length + 1;
  int check = usb_cksum(message, length);
  area[0] = static_cast<unsigned char>((frame_length >> 8) & 0xFF);
  area[1] = static_cast<unsigned char>(frame_length & 0xFF);
  std::memcpy(area + 2, message, static_cast<size_t>(length));
  area[2 + length] = static_cast<unsigned char>(check);
}

}  // namespace splink
