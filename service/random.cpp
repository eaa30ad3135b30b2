/*
 * Draws count bytes from OpenSSL's generator; empty means it failed or count was zero.
 */
#include "service/random.hpp"

#include <openssl/rand.h>

namespace service {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) return {};
  return bytes;
}

}  // namespace service
