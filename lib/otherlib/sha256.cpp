#include <openssl/evp.h>

#include "otherlib/otherlib.hpp"

namespace otherlib {

// A context that failed to start, or to take bytes, stays failed: the
// digest then reports it rather than hash part of what was given.
struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, platform::Free<&EVP_MD_CTX_free>> md{EVP_MD_CTX_new()};
  bool failed = !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (context_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) context_->failed = true;
}

platform::Result<std::string> Sha256::hexDigest(std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Only an allocation can fail to make the context.
  if (!context_->md) return {{}, {"sha256: out of memory", true}};
  if (context_->failed || EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) {
    context_->failed = true;
    return {{}, {"sha256: the digest failed"}};
  }
  context_->failed = true;  // spent
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length && out.size() < digits; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    if (out.size() < digits) out.push_back(hex[digest[i] & 0x0f]);
  }
  return {std::move(out), {}};
}

}  // namespace otherlib
