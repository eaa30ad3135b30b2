#pragma once

// The loop of an event stream, apart from where its stamps come from, so
// that tests can drive it with stamps of their own.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"

namespace service {

// The stamps of the font directories and when they may have changed, as
// StampKeeper tells them. Used by one stream's thread.
class StampSource {
 public:
  virtual ~StampSource() = default;
  [[nodiscard]] virtual platform::Result<std::string> stamp() = 0;
  [[nodiscard]] virtual std::uint64_t generation() = 0;
  // The generation once it differs from seen, or seen at deadline.
  [[nodiscard]] virtual std::uint64_t waitForChange(std::uint64_t seen,
                                                    std::chrono::steady_clock::time_point deadline) = 0;
};

// How long a stream waits for a change before it looks whether its peer
// has gone: a closed peer is seen within this long.
inline constexpr std::chrono::milliseconds PeerCheck{1000};

// streamEvents with the stamps of source.
void streamEventsFrom(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings,
                      EventStreams& streams, StampSource& source);

}  // namespace service
