// "/font/stamp": the stamp of the font directories, which changes whenever
// what the listing routes read may have; their replies carry it as ETag.
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "font_files.hpp"
#include "platform/json.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "service/stamp_keeper.hpp"
#include "service/validator.hpp"

namespace service {

namespace {

// One font file of the walk, with what the stamp holds of it.
struct StampedFile {
  std::string Path;
  int Directory = -1;  // kept open by WalkedFiles
  findfont::FileFacts Facts;
};

}  // namespace

// A stat is too light for many threads: in a library of a few thousand
// files, one beside the walk takes a third off the time of a stamp for no
// more processor time, while each thread more costs processor time (the
// whole pool, two fifths more) and saves little, and a page that polls
// pays it all day. Where the files wait in thousands, the wait is what the
// page feels: a thread more for every so many of them. A library below
// two thousand files still gets the one; one of fifty thousand has
// most of the pool soon after its walk starts.
const platform::WorkerPool::Helpers StampHelpers{std::numeric_limits<std::size_t>::max(), 1024};

platform::Result<std::string> stampFontDirectories(platform::WorkerPool* pool) {
  WalkedFiles<StampedFile> walked;
  const auto examine = [](StampedFile& file) {
    auto facts = findfont::ExamineFontFile(file.Path, file.Directory);
    file.Facts = facts.value;
    return std::move(facts.err);
  };
  return readStampedFontFiles(pool, walked, examine, StampHelpers);
}

platform::Result<std::string> currentStamp(const Settings& settings) {
  return settings.stamps ? settings.stamps->stamp() : stampFontDirectories(settings.pool);
}

void getStamp(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);
  const auto stamp = currentStamp(settings);
  if (stamp.err) return errorReply(writer, stamp.err.text);
  std::string body;
  platform::AppendJsonString(body, stamp.value);
  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.header().set("Cache-Control", "no-store");
  writer.write(body);
}

}  // namespace service
