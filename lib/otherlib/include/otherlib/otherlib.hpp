#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace otherlib {

// Whether ip:port can be bound now; the bound address as text on success.
[[nodiscard]] platform::Result<std::string> CheckFreeIpPort(const std::string& ip, int port);

// HMAC-SHA256 of data under key, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string SignSha256(std::string_view key, std::string_view data);

// SHA-256 of bytes handed over piece by piece; the digest depends only on
// their concatenation. One owner, one thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The first digits (at most 64) lowercase hexadecimal digits of the
  // digest of everything updated so far; the hash is spent afterwards.
  // Errors: the library's failure, a shortage of memory (resource set).
  [[nodiscard]] platform::Result<std::string> hexDigest(std::size_t digits);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace otherlib
