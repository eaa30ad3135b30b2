#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "otherlib/otherlib.hpp"

namespace otherlib {

std::string SignSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The one-shot form keeps no state between calls, so any thread may sign.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &macLen) == nullptr)
    return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * macLen);
  for (unsigned int i = 0; i < macLen; ++i) {
    hex.push_back(digits[mac[i] >> 4]);
    hex.push_back(digits[mac[i] & 0x0f]);
  }
  return hex;
}

}  // namespace otherlib
