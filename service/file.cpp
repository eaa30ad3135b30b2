#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "gather/findfont.hpp"
#include "platform/query.hpp"
#include "platform/sniff.hpp"
#include "platform/unique_fd.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

namespace {

constexpr std::size_t sniffLength = 512;

// Reads up to the buffer's size from the start of the file; a short read
// or a read error leaves the rest zero.
void readHeader(int fd, std::array<char, sniffLength>& header) {
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

void getFontfile(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);

  const std::string fileName = platform::QueryValue(request.rawQuery, "fn");
  if (fileName.empty()) return errorReply(writer, "file name can not be empty");

  const auto found = findfont::Find(fileName);
  if (found.err) return errorReply(writer, found.err.text);
  const std::string& fontPath = found.value;

  // Non-blocking, so that a FIFO named like a font cannot hold the request.
  platform::UniqueFd file(::open(fontPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errorReply(writer, "open " + fontPath + ": " + std::strerror(errno));

  struct stat fileStat {};
  if (::fstat(file.get(), &fileStat) != 0)
    return errorReply(writer, "stat " + fontPath + ": " + std::strerror(errno));
  if (!S_ISREG(fileStat.st_mode)) return errorReply(writer, "open " + fontPath + ": not a regular file");

  std::array<char, sniffLength> fileHeader{};
  readHeader(file.get(), fileHeader);

  auto& headers = writer.header();
  setCrossOriginHeaders(headers);
  headers.set("Content-Disposition", "attachment; filename=" + fileName);
  headers.set("Content-Type", std::string(platform::DetectContentType({fileHeader.data(), fileHeader.size()})));
  const auto size = static_cast<std::uint64_t>(fileStat.st_size);
  headers.set("Content-Length", std::to_string(size));
  writer.writeHeader(200);
  // The length announced is the length sent at most; a file that shrinks
  // meanwhile ends the reply early.
  (void)writer.sendFile(file.get(), 0, size);
}

}  // namespace service
