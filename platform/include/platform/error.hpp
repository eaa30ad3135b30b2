#pragma once

#include <string>
#include <utility>

namespace platform {

// An empty text means success; callers test it and return early.
struct Error {
  std::string text;
  // Set when the cause is a shortage of the process's or the system's
  // descriptors or memory (IsResourceError), which says nothing about the
  // item it was met on: a whole made of items, such as a listing, that met
  // one is not whole.
  bool resource = false;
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
