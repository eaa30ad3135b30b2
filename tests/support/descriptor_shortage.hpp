#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

namespace findfonttest {

// While it lives, the process has no descriptor left: the soft limit is
// lowered and every number below it taken. The limit and the
// descriptors are given back when it goes out of scope. Nothing else may
// open or close descriptors meanwhile, so it is for single-threaded tests
// (a pool's threads open only what the test has them open).
class DescriptorShortage {
 public:
  static constexpr rlim_t Lowered = 128;

  DescriptorShortage() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) ADD_FAILURE() << "getrlimit failed";
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, Lowered);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) ADD_FAILURE() << "setrlimit failed";
    for (;;) {
      platform::UniqueFd fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
      if (!fd) break;
      held_.push_back(std::move(fd));
    }
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() {
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<platform::UniqueFd> held_;
};

// fn's result when the process has no descriptor left. fn runs once before
// that, as the process is, and the system's error texts are looked up once:
// the sanitizers' runtime needs descriptors of its own the first time it
// checks the type of an object (UBSan's vptr check opens a pipe), and would
// report the shortage as a fault of the code.
template <class Fn>
auto ShortOfDescriptors(Fn fn) {
  (void)fn();
  (void)std::generic_category().message(EMFILE);
  const DescriptorShortage shortage;
  return fn();
}

}  // namespace findfonttest
