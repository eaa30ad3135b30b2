#pragma once

#include <string>
#include <utility>

namespace platform {

// An empty text means success; callers test it and return early.
struct Error {
  std::string text;
  explicit operator bool() const noexcept { return !text.empty(); }
};

template <class T>
struct Result {
  T value{};
  Error err;
};

// Owner for handles released by a C function; accepts null.
template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Fn(p);
  }
};

}  // namespace platform
