// "/font/preview": one face of a font file cut down to the glyphs that a
// text needs, pinned at a named instance or at the face's defaults.
#include "service/preview.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>

#include "fontlib/text.hpp"
#include "gather/findfont.hpp"
#include "platform/process.hpp"
#include "platform/query.hpp"
#include "platform/worker_pool.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "skfont/preview.hpp"

namespace service {

namespace {

// Gives the allocator's free memory back to the system once the reply is
// out: on the pool when there is one, so the reply does not wait for it.
// The calling thread's heap top goes back here, since only it can.
class FreedAfter {
 public:
  explicit FreedAfter(platform::WorkerPool* pool) noexcept : pool_(pool) {}
  FreedAfter(const FreedAfter&) = delete;
  FreedAfter& operator=(const FreedAfter&) = delete;
  ~FreedAfter() {
    platform::ReleaseThreadFreeMemory();
    if (pool_) {
      try {
        pool_->post([]() noexcept { platform::ReleaseFreeMemory(); });
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    platform::ReleaseFreeMemory();
  }

 private:
  platform::WorkerPool* pool_;
};

// A decimal number of ASCII digits, at least one; a value past 64 bits
// reads as the largest, which no face or instance reaches.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// A preview keeps a processor busy while it is cut, so no more are made at
// once than there are processors to make them, and the others wait; what
// they hold of memory is bounded apart, by PreviewMemory.
class PreviewTurn {
 public:
  PreviewTurn() { gate().acquire(); }
  ~PreviewTurn() { gate().release(); }
  PreviewTurn(const PreviewTurn&) = delete;
  PreviewTurn& operator=(const PreviewTurn&) = delete;

 private:
  static std::counting_semaphore<>& gate() {
    static std::counting_semaphore<> turns(static_cast<std::ptrdiff_t>(platform::UsableProcessors()));
    return turns;
  }
};

// A raw query holds "text" with a malformed escape, which decoding skips
// as if it were absent.
bool textEscapeIsMalformed(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find(';') != std::string_view::npos) continue;
    const auto name = platform::PercentDecode(piece.substr(0, eq), true);
    if (!name.err && name.value == "text" && platform::PercentDecode(piece.substr(eq + 1), true).err) return true;
  }
  return false;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

PreviewMemory& PreviewMemory::process() {
  static PreviewMemory memory(MaxPreviewMemory, PreviewCuttingRoom, MaxPreviewMemoryWait);
  return memory;
}

std::size_t PreviewMemory::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

bool PreviewMemory::take(std::uint64_t bytes, std::uint64_t room) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool fits = freed_.wait_for(lock, wait_, [&] { return held_ + bytes + room <= capacity_; });
  --waiting_;
  if (fits) held_ += bytes;
  return fits;
}

void PreviewMemory::give(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

PreviewReservation::~PreviewReservation() {
  if (held_ > 0) memory_.give(held_);
}

platform::Error PreviewReservation::grow(std::uint64_t bytes) {
  // Once a preview has read its tables, the room to cut is either left or
  // held by previews that cut and will give it back: none waits on another
  // that waits.
  bytes = std::min(bytes, memory_.capacity_ + 1);
  const std::uint64_t room = held_ == 0 ? memory_.room_ : 0;
  if (held_ + bytes + room > memory_.capacity_)
    return {"the preview of " + face_ + " needs " + mebibytes(held_ + bytes + room) + " MiB of memory, more than the " +
            mebibytes(memory_.capacity_) + " MiB that all previews may hold at once"};
  if (!memory_.take(bytes, room))
    return {"the preview of " + face_ + " waited " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(memory_.wait_).count()) +
            " s for memory that other previews hold"};
  held_ += bytes;
  return {};
}

platform::Result<PreviewQuery> ParsePreviewQuery(std::string_view rawQuery) {
  PreviewQuery query;
  if (const std::string index = platform::QueryValue(rawQuery, "index"); !index.empty()) {
    const auto value = decimal(index);
    if (!value) return {{}, {"index is not a decimal number"}};
    query.Index = *value;
  }
  if (const std::string instance = platform::QueryValue(rawQuery, "instance"); !instance.empty()) {
    const auto value = decimal(instance);
    if (!value) return {{}, {"instance is not a decimal number"}};
    query.Instance = static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
  }

  const auto text = platform::QueryFind(rawQuery, "text");
  if (!text && textEscapeIsMalformed(rawQuery)) return {{}, {"text is not valid percent-encoded UTF-8"}};
  if (!text) return {{}, {"text is missing"}};
  if (text->empty()) return {{}, {"text is empty"}};
  const auto count = fontlib::CodePointCount(*text);
  if (!count) return {{}, {"text is not UTF-8"}};
  if (*count > MaxPreviewCodePoints)
    return {{}, {"text is too long: " + std::to_string(*count) + " code points, at most " +
                 std::to_string(MaxPreviewCodePoints)}};
  query.CodePoints = fontlib::CodePointsWithNormalForms(*text);
  return {std::move(query), {}};
}

std::string_view PreviewContentType(std::string_view font) {
  return font.substr(0, 4) == "OTTO" ? "font/otf" : "font/ttf";
}

void getFontPreview(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);

  const std::string fileName = platform::QueryValue(request.rawQuery, "fn");
  if (fileName.empty()) return errorReply(writer, "file name can not be empty");
  const auto query = ParsePreviewQuery(request.rawQuery);
  if (query.err) return errorReply(writer, query.err.text);

  const auto found = findfont::Find(fileName);
  if (found.err) return errorReply(writer, found.err.text);
  skfont::PreviewRequest wanted;
  wanted.Index = query.value.Index;
  wanted.Instance = query.value.Instance;
  wanted.CodePoints = query.value.CodePoints;
  // What the subsetter freed stays with this thread's heap and the others
  // unless given back; a burst of previews would leave the service at its
  // peak. Declared first, so that it runs once the reply is freed too.
  const FreedAfter freed(settings.pool);
  platform::Result<std::string> preview;
  try {
    const PreviewTurn turn;
    PreviewReservation reservation(PreviewMemory::process(),
                                   "face " + std::to_string(wanted.Index) + " of " + found.value.Path);
    wanted.Reserve = [&reservation](std::uint64_t bytes) { return reservation.grow(bytes); };
    preview = skfont::MakePreview(found.value.File, found.value.Path, wanted);
  } catch (const std::bad_alloc&) {
    preview.err = {"preview " + found.value.Path + ": out of memory", true};
  }
  if (preview.err) return errorReply(writer, preview.err.text);

  auto& headers = writer.header();
  setCrossOriginHeaders(headers);
  headers.set("Content-Type", std::string(PreviewContentType(preview.value)));
  headers.set("Content-Length", std::to_string(preview.value.size()));
  writer.writeHeader(200);
  writer.write(preview.value);
}

}  // namespace service
