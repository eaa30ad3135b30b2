#include "service/pair_tokens.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/hex.hpp"
#include "service/random.hpp"

namespace service {
namespace {

constexpr std::size_t TokenBytes = 16;

// Empty when the random source fails: such a token is never handed out,
// so a page served without one simply cannot make its request.
std::string randomToken() { return platform::HexLower(randomBytes(TokenBytes)); }

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string PairTokens::issue(std::string_view boundTo, Clock::time_point now) {
  std::string token = randomToken();
  if (token.empty()) return token;
  std::lock_guard lock(mutex_);
  std::erase_if(tokens_, [&](const Outstanding& t) { return t.expires <= now; });
  while (tokens_.size() >= MaxPairTokens) tokens_.pop_front();
  tokens_.push_back({token, std::string(boundTo), now + PairTokenLifetime});
  return token;
}

bool PairTokens::redeem(std::string_view token, std::string_view boundTo, Clock::time_point now) {
  if (token.size() != 2 * TokenBytes) return false;
  std::lock_guard lock(mutex_);
  // Every outstanding token is compared, each in constant time, so that
  // neither the time taken nor the order tells a guess how close it came.
  auto found = tokens_.end();
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it)
    if (sameText(it->token, token)) found = it;
  if (found == tokens_.end()) return false;
  const bool good = found->expires > now && found->boundTo == boundTo;
  tokens_.erase(found);
  return good;
}

}  // namespace service
