#include "service/settings.hpp"

#include <array>

#include "platform/file_io.hpp"
#include "platform/hex.hpp"
#include "platform/process.hpp"

namespace service {

namespace {

// The bundle's Contents folder, from the executable's path
// .../Contents/MacOS/fontbridge.
platform::Result<std::string> contentsPath() {
  auto exe = platform::ExecutablePath();
  if (exe.err) return {{}, exe.err};
  std::string dir = std::move(exe.value);
  dir.erase(dir.rfind('/'));
  dir.erase(dir.rfind('/'));
  return {std::move(dir), {}};
}

}  // namespace

platform::Result<std::string> signingKeyPath() {
  auto dir = contentsPath();
  if (dir.err) return dir;
  return {dir.value + "/Resources/signing.key", {}};
}

platform::Result<std::string> bundlePairingsPath() {
  auto dir = contentsPath();
  if (dir.err) return dir;
  return {dir.value + "/State/pairings", {}};
}

platform::Result<std::string> loadSigningKey(const std::string& path) {
  const auto fail = [&](const std::string& fault) -> platform::Result<std::string> {
    return {{}, {"signing key " + path + ": " + fault}};
  };
  const auto file = platform::OpenRegularFile(path);
  if (file.err) return {{}, {"signing key: " + file.err.text}};

  // One byte more than the longest valid content tells a long file apart.
  std::array<char, 34> text{};
  const auto read = platform::ReadAt(file.value.Fd.get(), 0, text, path);
  if (read.err) return {{}, {"signing key: " + read.err.text}};
  std::size_t len = read.value;
  if (len == 33 && text[32] == '\n') len = 32;
  if (len != 32) return fail("expected 32 hexadecimal digits and an optional newline");

  std::string key(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = platform::HexDigitValue(text[2 * i]);
    const int lo = platform::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("expected 32 hexadecimal digits and an optional newline");
    key[i] = static_cast<char>(hi << 4 | lo);
  }
  return {std::move(key), {}};
}

}  // namespace service
