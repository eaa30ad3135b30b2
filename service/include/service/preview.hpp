#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

// The query of "/font/preview" beside its file name, and the type of its
// reply; getFontPreview (service/routes.hpp) answers the route.
namespace service {

// The most code points a preview's text may hold.
inline constexpr std::size_t MaxPreviewCodePoints = 1000;

// Memory that the previews in flight may hold in all, as the font library
// estimates each: first what it reads, then, before it cuts, what cutting
// takes. The most it estimates for a real face here is 156 MiB (an emoji
// font's bitmaps for 1,000 code points: 14.5 MiB to read, 142 MiB to cut;
// it takes 23 MiB), the most a real preview takes 37.5 MiB (the largest
// CJK face, 1,000 ideographs). A preview starts only while
// PreviewCuttingRoom is left beside what it reads, so that once it has
// read, the room to cut is there or is being freed by previews that cut:
// none waits on another that waits. One that would pass MaxPreviewMemory
// waits for others to finish, up to MaxPreviewMemoryWait; one that alone
// would pass it is refused at once.
inline constexpr std::uint64_t MaxPreviewMemory = std::uint64_t{512} << 20;
inline constexpr std::uint64_t PreviewCuttingRoom = std::uint64_t{160} << 20;
inline constexpr std::chrono::seconds MaxPreviewMemoryWait{10};

// Memory shared by the previews in flight: at most capacity bytes held in
// all. A preview's first ask, for what it reads, is granted only while room
// bytes are left beside it; each ask waits up to wait for others to give
// theirs back. Any thread may ask and give.
class PreviewMemory {
 public:
  PreviewMemory(std::uint64_t capacity, std::uint64_t room, std::chrono::milliseconds wait) noexcept
      : capacity_(capacity), room_(room), wait_(wait) {}
  PreviewMemory(const PreviewMemory&) = delete;
  PreviewMemory& operator=(const PreviewMemory&) = delete;

  // The process's: MaxPreviewMemory, PreviewCuttingRoom, MaxPreviewMemoryWait.
  static PreviewMemory& process();

  // How many asks wait for room now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class PreviewReservation;

  // Takes bytes once they fit with room more beside them; false when they
  // did not within wait_.
  bool take(std::uint64_t bytes, std::uint64_t room);
  void give(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  const std::uint64_t room_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::size_t waiting_ = 0;
};

// What one preview, of face (as errors name it), holds of a PreviewMemory,
// given back when it ends.
class PreviewReservation {
 public:
  PreviewReservation(PreviewMemory& memory, std::string face) : memory_(memory), face_(std::move(face)) {}
  ~PreviewReservation();
  PreviewReservation(const PreviewReservation&) = delete;
  PreviewReservation& operator=(const PreviewReservation&) = delete;

  // bytes more for the preview: at once, or once others gave theirs back.
  // An error says that the preview alone would pass the memory's capacity,
  // or that it waited in vain.
  [[nodiscard]] platform::Error grow(std::uint64_t bytes);

 private:
  PreviewMemory& memory_;
  std::string face_;
  std::uint64_t held_ = 0;
};

struct PreviewQuery {
  std::uint64_t Index = 0;               // the face in its file
  std::optional<std::uint32_t> Instance;  // a named instance; none: the face's default coordinates
  std::vector<std::uint32_t> CodePoints;  // the text's, with those of its NFC and NFD forms
};

// "index" (absent or empty: 0), "instance" (absent or empty: none), each a
// decimal number of ASCII digits, and "text", percent-encoded UTF-8 of 1 to
// MaxPreviewCodePoints code points. Each fault has an error of its own.
[[nodiscard]] platform::Result<PreviewQuery> ParsePreviewQuery(std::string_view rawQuery);

// "font/otf" for a font file of CFF outlines (sfnt version "OTTO"),
// "font/ttf" for any other.
[[nodiscard]] std::string_view PreviewContentType(std::string_view font);

}  // namespace service
