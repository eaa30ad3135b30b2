#include "table_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace bench::floor {

namespace {

constexpr std::size_t offsetTableSize = 12;
constexpr std::size_t tableRecordSize = 16;
// Bounds that no real font reaches; past them the file is taken as broken
// rather than read.
constexpr std::uint32_t maxFaces = 4096;
constexpr std::uint32_t maxTableLength = 64u << 20;

std::uint16_t be16(const unsigned char* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t be32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool isWantedTable(const unsigned char* tag) noexcept {
  const std::string_view t{reinterpret_cast<const char*>(tag), 4};
  return t == "name" || t == "OS/2" || t == "head";
}

// Reads exactly length bytes at offset into the front of buffer.
[[nodiscard]] platform::Error readAt(int fd, std::uint64_t offset, std::size_t length,
                                     std::vector<unsigned char>& buffer, std::uint64_t& bytes) {
  if (buffer.size() < length) buffer.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::strerror(errno)};
    if (n == 0) return {"short file"};
    done += static_cast<std::size_t>(n);
  }
  bytes += length;
  return {};
}

// The table directory (tables records) that follows the offset table at
// offset, then the three tables that it points to.
[[nodiscard]] platform::Error readTables(int fd, std::uint64_t offset, std::size_t tables,
                                         std::vector<unsigned char>& buffer, std::uint64_t& bytes) {
  if (auto err = readAt(fd, offset + offsetTableSize, tables * tableRecordSize, buffer, bytes)) return err;

  struct Wanted {
    std::uint32_t offset, length;
  } wanted[3];
  std::size_t found = 0;
  for (std::size_t i = 0; i < tables && found < 3; ++i) {
    const unsigned char* record = buffer.data() + i * tableRecordSize;
    if (isWantedTable(record)) wanted[found++] = {be32(record + 8), be32(record + 12)};
  }
  for (std::size_t i = 0; i < found; ++i) {
    if (wanted[i].length > maxTableLength) return {"table too long"};
    if (auto err = readAt(fd, wanted[i].offset, wanted[i].length, buffer, bytes)) return err;
  }
  return {};
}

std::size_t tableCount(const std::vector<unsigned char>& offsetTable) noexcept { return be16(offsetTable.data() + 4); }

}  // namespace

platform::Result<ReadCost> ReadFontTables(const std::string& path, std::vector<unsigned char>& buffer) {
  const platform::UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return {{}, {std::strerror(errno)}};

  ReadCost cost;
  if (auto err = readAt(fd.get(), 0, offsetTableSize, buffer, cost.Bytes)) return {{}, err};
  if (std::string_view{reinterpret_cast<const char*>(buffer.data()), 4} != "ttcf") {
    // A single font: the header just read is its offset table.
    cost.Faces = 1;
    if (auto err = readTables(fd.get(), 0, tableCount(buffer), buffer, cost.Bytes)) return {{}, err};
    return {cost, {}};
  }

  const std::uint32_t faces = be32(buffer.data() + 8);
  if (faces > maxFaces) return {{}, {"too many faces"}};
  if (auto err = readAt(fd.get(), offsetTableSize, faces * 4u, buffer, cost.Bytes)) return {{}, err};
  // The face offsets are copied out because each face's reads reuse buffer.
  std::vector<std::uint32_t> offsets(faces);
  for (std::uint32_t i = 0; i < faces; ++i) offsets[i] = be32(buffer.data() + 4 * i);
  for (const std::uint32_t offset : offsets) {
    if (auto err = readAt(fd.get(), offset, offsetTableSize, buffer, cost.Bytes)) return {{}, err};
    if (auto err = readTables(fd.get(), offset, tableCount(buffer), buffer, cost.Bytes)) return {{}, err};
  }
  cost.Faces = faces;
  return {cost, {}};
}

}  // namespace bench::floor
