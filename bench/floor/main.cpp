// The floor of a listing: the least work that any listing of the font
// directories must do (walk them, and read each file's table directories
// and its name, OS/2 and head tables), on every thread at once, the walk
// and the reads overlapping as a listing's do, timed run after run inside
// one process so that process start is not counted. With --stat, the floor
// of a stamp instead: the same walk, with a stat of each font file (links
// followed) in place of its reads, and nothing read.
//
// usage: floor [--runs N] [--warmup N] [--threads N] [--stat] DIR/...
// Prints one line per timed run:
//   seconds=S files=N faces=N bytes=N errors=N

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "readers.hpp"
#include "platform/error.hpp"

namespace bench::floor {

namespace {

struct Options {
  std::size_t Runs = 10;
  std::size_t Warmup = 1;
  std::size_t Threads = 0;
  bool Stat = false;
  std::vector<std::string> Roots;
};

[[nodiscard]] platform::Result<std::size_t> parseCount(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return {0, {"not a count: " + std::string(text)}};
  return {value, {}};
}

[[nodiscard]] platform::Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  options.Threads = std::thread::hardware_concurrency();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stat") {
      options.Stat = true;
      continue;
    }
    std::size_t* count = arg == "--runs" ? &options.Runs
                         : arg == "--warmup" ? &options.Warmup
                         : arg == "--threads" ? &options.Threads
                                              : nullptr;
    if (!count) {
      if (arg.starts_with("-")) return {{}, {"unknown option " + std::string(arg)}};
      options.Roots.emplace_back(arg);
      continue;
    }
    if (++i == argc) return {{}, {std::string(arg) + " needs a value"}};
    auto parsed = parseCount(argv[i]);
    if (parsed.err) return {{}, parsed.err};
    *count = parsed.value;
  }
  if (options.Threads == 0) options.Threads = 1;
  if (options.Roots.empty()) return {{}, {"usage: floor [--runs N] [--warmup N] [--threads N] [--stat] DIR/..."}};
  return {options, {}};
}

int run(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (options.err) {
    std::fprintf(stderr, "floor: %s\n", options.err.text.c_str());
    return 2;
  }
  Readers readers(options.value.Threads, options.value.Stat);
  for (std::size_t i = 0; i < options.value.Warmup; ++i) (void)readers.ReadAll(options.value.Roots);
  for (std::size_t i = 0; i < options.value.Runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const ReadTotals totals = readers.ReadAll(options.value.Roots);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds=%.6f files=%llu faces=%llu bytes=%llu errors=%llu\n", took.count(),
                static_cast<unsigned long long>(totals.Files), static_cast<unsigned long long>(totals.Faces),
                static_cast<unsigned long long>(totals.Bytes), static_cast<unsigned long long>(totals.Errors));
  }
  return 0;
}

}  // namespace

}  // namespace bench::floor

int main(int argc, char** argv) {
  try {
    return bench::floor::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor: %s\n", e.what());
    return 1;
  }
}
