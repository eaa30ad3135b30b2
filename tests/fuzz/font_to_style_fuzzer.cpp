// Style naming on any names and any width, weight and slant: every derived
// name is present, fontName is fileName less an extension, styleBk is a
// piece of the PostScript name, and the style is made of table names.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fontlib/fontlib.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "font_to_style fuzzer: %s: '%.*s'\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool isTableName(std::string_view word) {
  const auto in = [&](const auto& table) { return std::find(table.begin(), table.end(), word) != table.end(); };
  return word == fontinfo::Regular || in(fontinfo::FontStretchNames) || in(fontinfo::FontWeightNames) ||
         in(fontinfo::FontSlantNames);
}

// A value near the tables most of the time, anything now and then.
std::int64_t scaleValue(FuzzedDataProvider& in, std::int64_t normal, std::int64_t spread) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<std::int64_t>();
  return normal + in.ConsumeIntegralInRange<std::int64_t>(-spread, spread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto st = scaleValue(in, fontinfo::StretchNormal, 6);
  const auto wt = scaleValue(in, fontinfo::WeightNormal, 700);
  const auto ft = scaleValue(in, fontinfo::SlantNormal, 3);
  const std::string fileName = in.ConsumeRandomLengthString(64);
  const std::string familyName = in.ConsumeRandomLengthString(64);
  const std::string postScript = in.ConsumeRemainingBytesAsString();

  const auto names = fontlib::FontToStyle(postScript, fileName, familyName, st, wt, ft);

  if (names.style.empty()) fail("empty style", names.style);
  if (st == fontinfo::StretchNormal && wt == fontinfo::WeightNormal && ft == fontinfo::SlantNormal &&
      names.style != fontinfo::Regular)
    fail("normal values not named Regular", names.style);
  // Words are joined by one blank; a table's blank entry shows as an empty word.
  std::string_view rest = names.style;
  for (;;) {
    const auto blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    if (!word.empty() && !isTableName(word)) fail("style word from nowhere", names.style);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }

  if (!fileName.starts_with(names.fontName)) fail("fontName is not a prefix of fileName", names.fontName);
  const std::string_view extension = std::string_view(fileName).substr(names.fontName.size());
  if (!extension.empty() &&
      (extension.front() != '.' || extension.substr(1).find_first_of("./") != std::string_view::npos))
    fail("fontName dropped more than the extension", names.fontName);
  if (extension.empty() && fileName.find_last_of("./") != std::string::npos &&
      fileName[fileName.find_last_of("./")] == '.')
    fail("extension kept", names.fontName);

  if (names.styleBk.empty()) fail("empty styleBk", names.styleBk);
  if (names.styleBk != fontinfo::Regular && postScript.find(names.styleBk) == std::string::npos)
    fail("styleBk is not part of the PostScript name", names.styleBk);
  if (names.styleBk.front() == ' ' || names.styleBk.back() == ' ') fail("styleBk not trimmed", names.styleBk);
  return 0;
}
