#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace service {

// A token is handed out with each of the service's own pages, for the one
// request that page may make: bound to what it is for (the origin asked
// about, or the page), good once, within its lifetime.
inline constexpr std::size_t MaxPairTokens = 64;
inline constexpr std::chrono::minutes PairTokenLifetime{10};

class PairTokens {
 public:
  using Clock = std::chrono::steady_clock;

  // A new token of 32 lower-case hexadecimal digits from the system's
  // random source, bound to boundTo. With MaxPairTokens outstanding, the
  // oldest is forgotten first; expired ones go before. Empty when the
  // random source fails: no request can then redeem it.
  [[nodiscard]] std::string issue(std::string_view boundTo, Clock::time_point now = Clock::now());

  // True once for a token issued here for boundTo, unexpired: it is used
  // up whatever the outcome, so a token tried against the wrong binding is
  // gone too.
  [[nodiscard]] bool redeem(std::string_view token, std::string_view boundTo, Clock::time_point now = Clock::now());

 private:
  struct Outstanding {
    std::string token;
    std::string boundTo;
    Clock::time_point expires;
  };
  std::mutex mutex_;
  std::deque<Outstanding> tokens_;  // oldest first
};

}  // namespace service
