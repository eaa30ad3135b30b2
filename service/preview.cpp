// "/font/preview": one face of a font file cut down to the glyphs that a
// text needs, pinned at a named instance or at the face's defaults.
#include "service/preview.hpp"

#include <algorithm>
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
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "skfont/preview.hpp"

namespace service {

namespace {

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

// A preview holds every table of its face that the subsetter reads, tens
// of MiB for a large CJK face, while it is made; so no more are made at
// once than there are processors to make them, and the others wait.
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

}  // namespace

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
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);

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
  platform::Result<std::string> preview;
  try {
    const PreviewTurn turn;
    preview = skfont::MakePreview(found.value.File, found.value.Path, wanted);
  } catch (const std::bad_alloc&) {
    return errorReply(writer, "preview " + found.value.Path + ": out of memory");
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
