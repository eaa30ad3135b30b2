#pragma once

#include <string>

#include "platform/error.hpp"

namespace platform {
class WorkerPool;
}

namespace service {

class Pairings;
class StampKeeper;
class PairTokens;

inline constexpr const char* ip = "127.0.0.1";
inline constexpr int portList[] = {31248, 32496, 34992, 39984, 49968};
// From the project's version in the top CMakeLists.txt.
inline constexpr const char* version = FONTBRIDGE_VERSION;

// Read once at start, read-only afterwards.
struct Settings {
  std::string signingKey;  // 16 raw bytes
  // Reads the listing's font files; owned by main and shared by every
  // request. Without one, a listing reads its files on its own thread.
  platform::WorkerPool* pool = nullptr;
  // The last stamp, kept while the file events say nothing changed; owned
  // by main. Without one, every stamp walks.
  StampKeeper* stamps = nullptr;
  // The sites paired with keys of their own, and the tokens of the pairing
  // pages; owned by main. Without pairings, pairing is refused for the
  // reason in pairingRefused and only the signing key signs.
  Pairings* pairings = nullptr;
  PairTokens* tokens = nullptr;
  std::string pairingRefused = {};
};

// The key file of the bundle: Contents/Resources/signing.key beside the
// directory that holds the executable.
[[nodiscard]] platform::Result<std::string> signingKeyPath();

// The user's own key file, ~/.config/fontbridge/signing.key, for a bundle
// shared by every user of a machine; an error when the home is unknown.
[[nodiscard]] platform::Result<std::string> userSigningKeyPath();

// Makes a new random key at path, in the same form loadSigningKey reads,
// when nothing at all is there (the directory and its missing parents are
// made with mode 0700, the file with 0600); true when it was made now.
// Whatever is at path already, even a malformed file or a dangling link,
// is left untouched for loadSigningKey to read or refuse. Error texts name
// the path and the call that failed, never the key.
[[nodiscard]] platform::Result<bool> createSigningKey(const std::string& path);

// The pairings file kept inside the bundle, Contents/State/pairings, for a
// build whose every copy of the bundle pairs on its own.
[[nodiscard]] platform::Result<std::string> bundlePairingsPath();

// Reads the key: 32 hexadecimal digits, optionally followed by a newline.
// Error texts name the file and the fault, never the key's value.
[[nodiscard]] platform::Result<std::string> loadSigningKey(const std::string& path);

}  // namespace service
