#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace service {

// The web sites this user has paired, each with a key of its own, kept in
// one file of the user's: "origin key time" per line (the serialised
// origin, 32 hexadecimal digits, the Unix time it was paired). The file is
// only ever replaced whole (a new file, flushed, renamed over the old), by
// a writer holding a lock, so that a crash leaves the old file or the new
// one; one that does not read as such is never overwritten.
inline constexpr std::size_t MaxPairedSites = 1000;
// Room for MaxPairedSites lines of the longest origin parseSiteOrigin takes
// (1,024 bytes), a key and a time; a real line is under 330 bytes.
inline constexpr std::size_t MaxPairingsFileBytes = MaxPairedSites * 1100;

struct PairedSite {
  std::string origin;         // serialised, as parseSiteOrigin gives it
  std::string key;            // 16 raw bytes
  std::int64_t pairedAt = 0;  // Unix seconds
};

class Pairings {
 public:
  // The file at path, in a directory of the user's (created with mode 0700
  // on the first write, the file with 0600). Nothing is read until asked.
  explicit Pairings(std::string path);
  ~Pairings();
  Pairings(const Pairings&) = delete;
  Pairings& operator=(const Pairings&) = delete;

  // The key paired with origin, compared as sent. The file is read again
  // first when it changed since it was last read (one stat while it has
  // not). Nothing when the site is not paired, and for every site while
  // the file is malformed.
  [[nodiscard]] std::optional<std::string> keyFor(std::string_view origin);

  struct State {
    std::vector<PairedSite> sites;  // in the file's order
    // Non-empty when the file cannot be used: what is wrong with it, naming
    // the file (never a key). Its sites are then not honoured.
    std::string fault;
  };
  // What the file holds now, read again first when it changed.
  [[nodiscard]] State state();

  // Pairs origin with a new random key and stores it, replacing an earlier
  // key of the same site; returns the key (16 raw bytes). Errors: the file
  // is malformed (it is left as it is), MaxPairedSites are paired already
  // (a sentence that says to remove one), the file could not be written.
  [[nodiscard]] platform::Result<std::string> grant(std::string_view origin, std::int64_t now);

  // Forgets origin's key. Not paired is no error. Errors as grant's but the
  // limit.
  [[nodiscard]] platform::Error remove(std::string_view origin);

  // The path of the file.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct Snapshot;
  [[nodiscard]] std::shared_ptr<const Snapshot> current();

  // Reads the file under the lock, applies change to its sites and writes
  // them back when change says it changed them; its error writes nothing.
  [[nodiscard]] platform::Error rewrite(
      const std::function<platform::Result<bool>(std::vector<PairedSite>& sites)>& change);

  std::string path_;
  std::mutex mutex_;  // guards snapshot_ and faultSaid_
  std::shared_ptr<const Snapshot> snapshot_;
  std::string faultSaid_;  // the fault last said on standard error; empty once mended
};

// The sites of a pairings file's text, in order, or the fault that keeps
// it from being used: a sentence naming path and the line (never a key).
[[nodiscard]] Pairings::State parsePairings(std::string_view text, std::string_view path);

// The file of this user's pairings: ~/.local/state/fontbridge/pairings on
// Linux, ~/Library/Application Support/fontbridge/pairings on macOS (the
// home directory from the user database). Errors: the home directory is
// unknown.
[[nodiscard]] platform::Result<std::string> pairingsPath();

}  // namespace service
