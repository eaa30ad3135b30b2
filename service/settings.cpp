#include "service/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "gather/findfont.hpp"
#include "platform/file_io.hpp"
#include "platform/hex.hpp"
#include "platform/process.hpp"
#include "private_files.hpp"
#include "service/random.hpp"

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

constexpr std::size_t keyBytes = 16;

platform::Error keyFault(std::string_view operation, const std::string& path) {
  return {"signing key: " + platform::SystemError(operation, path, errno).text};
}

// A file of the key's directory that only this start writes, removed
// whatever becomes of it.
class FreshFile {
 public:
  explicit FreshFile(std::string path) : path_(std::move(path)) {}
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  ~FreshFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  platform::Error remove() {
    const std::string path = std::move(path_);
    path_.clear();
    if (::unlink(path.c_str()) != 0) return keyFault("unlink", path);
    return {};
  }

 private:
  std::string path_;
};

}  // namespace

platform::Result<std::string> signingKeyPath() {
  auto dir = contentsPath();
  if (dir.err) return dir;
  return {dir.value + "/Resources/signing.key", {}};
}

platform::Result<std::string> userSigningKeyPath() {
  std::string path = findfont::expandUser("~/.config/fontbridge/signing.key");
  // expandUser gives the path back as it was when the home is unknown.
  if (path.starts_with('~'))
    return {{}, {"the home directory of this user is unknown, so the signing key has no place"}};
  return {std::move(path), {}};
}

platform::Result<bool> createSigningKey(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {false, {}};
  if (errno != ENOENT) return {false, keyFault("lstat", path)};
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0)
    return {false, {"signing key " + path + ": it is not in a directory of its own"}};
  const std::string dir = path.substr(0, slash);
  if (platform::Error err = makeDirectory(dir)) return {false, {"signing key: " + err.text}};

  const std::string key = randomBytes(keyBytes);
  const std::string suffix = randomBytes(8);
  if (key.empty() || suffix.empty())
    return {false, {"signing key " + path + ": the system's random source failed"}};

  // Written in full under a name of this start's own, then linked to its
  // place: a reader never sees half a key, and a key made meanwhile by
  // another start is never overwritten.
  FreshFile fresh(path + ".new-" + platform::HexLower(suffix));
  if (platform::Error err = writeNewPrivateFile(fresh.path(), platform::HexLower(key) + "\n"))
    return {false, {"signing key: " + err.text}};
  bool created = true;
  if (::link(fresh.path().c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) return {false, keyFault("link", fresh.path())};
    created = false;
  }
  if (platform::Error err = fresh.remove()) return {false, std::move(err)};
  if (platform::Error err = syncDirectory(dir)) return {false, {"signing key: " + err.text}};
  return {created, {}};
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
