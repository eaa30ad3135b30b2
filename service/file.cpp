#include <array>
#include <string>

#include "gather/findfont.hpp"
#include "platform/file_io.hpp"
#include "platform/query.hpp"
#include "platform/sniff.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

void getFontfile(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);

  const std::string fileName = platform::QueryValue(request.rawQuery, "fn");
  if (fileName.empty()) return errorReply(writer, "file name can not be empty");

  // The file comes open: what is sent is the file the lookup checked.
  const auto found = findfont::Find(fileName);
  if (found.err) return errorReply(writer, found.err.text);
  const std::string& fontPath = found.value.Path;
  const platform::RegularFile& file = found.value.File;

  // A short file is judged on its bytes followed by zeros; a read error is
  // not reported, the rest of the window stays zero.
  std::array<char, platform::SniffWindow> fileHeader{};
  (void)platform::ReadAt(file.Fd.get(), 0, fileHeader, fontPath);

  auto& headers = writer.header();
  setCrossOriginHeaders(headers);
  headers.set("Content-Disposition", "attachment; filename=" + fileName);
  headers.set("Content-Type", std::string(platform::DetectContentType({fileHeader.data(), fileHeader.size()})));
  headers.set("Content-Length", std::to_string(file.Size));
  writer.writeHeader(200);
  // The length announced is the length sent at most; a file that shrinks
  // meanwhile ends the reply early.
  (void)writer.sendFile(file.Fd.get(), 0, file.Size);
}

}  // namespace service
