// Times openFontSetFd and openFontSet over every file under the given
// folders, or prints every file's answers by both entry points (--dump), so
// that two builds of the library can be compared on the same files.
//
// usage: native_bench [--dump] [--runs N] [--threads N] FOLDER...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/skfont_handles.hpp"

namespace {

struct File {
  std::string Path;
  std::string Bytes;
};

std::vector<File> filesUnder(const std::vector<std::string>& folders) {
  std::vector<File> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files.push_back({entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return files;
}

std::string text(char* s) {
  native::NameString owner(s);
  return owner ? '"' + std::string(owner.get()) + '"' : "null";
}

std::string describe(GoFontSetPtr set) {
  if (!set) return "no set";
  std::string out;
  int count = getTypefaceCount(set);
  for (int i = 0; i < count; ++i) {
    native::Typeface face(getTypeface(set, static_cast<unsigned long>(i)));
    out += "\n  " + text(getFontPostscriptName(face.get())) + " " + text(getFontFamilyName(face.get())) + " " +
           std::to_string(getFontWeight(face.get())) + " " + std::to_string(getFontWidth(face.get())) + " " +
           std::to_string(getFontItalic(face.get()));
  }
  return out;
}

void dump(std::vector<File>& files) {
  for (auto& f : files) {
    native::FontSet bytes(openFontSet(f.Bytes.data(), f.Bytes.size()));
    int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    native::FontSet byFd(fd >= 0 ? openFontSetFd(fd, f.Bytes.size()) : nullptr);
    if (fd >= 0) ::close(fd);
    std::string a = describe(bytes.get());
    std::string b = describe(byFd.get());
    std::printf("%s: %s\n", f.Path.c_str(), a.c_str());
    if (a != b) std::printf("%s: by fd differs: %s\n", f.Path.c_str(), b.c_str());
  }
}

// Milliseconds to open every file once on threads threads; each thread takes
// the next file as the listing does.
template <class Open>
double timeAll(const std::vector<File>& files, unsigned threads, Open open) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> faces{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      native::FontSet set(open(files[i]));
      faces += static_cast<std::size_t>(getTypefaceCount(set.get()));
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  auto end = std::chrono::steady_clock::now();
  if (faces == 0) std::fprintf(stderr, "no face opened\n");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void report(const char* what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  std::printf("%-14s min %7.2f ms  median %7.2f ms  max %7.2f ms  (%zu runs)\n", what, runs.front(),
              runs[runs.size() / 2], runs.back(), runs.size());
}

}  // namespace

int main(int argc, char** argv) {
  bool dumpOnly = false;
  int runs = 20;
  unsigned threads = 1;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dump")
      dumpOnly = true;
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else
      folders.push_back(arg);
  }
  if (folders.empty() || runs < 1 || threads < 1) {
    std::fprintf(stderr, "usage: native_bench [--dump] [--runs N] [--threads N] FOLDER...\n");
    return 2;
  }
  auto files = filesUnder(folders);
  if (dumpOnly) {
    dump(files);
    return 0;
  }

  // The descriptors are opened up front so that only the library is timed.
  std::vector<int> fds;
  for (const auto& f : files) fds.push_back(::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<double> byFd;
  std::vector<double> byBytes;
  for (int r = 0; r < runs; ++r) {
    byFd.push_back(timeAll(files, threads, [&](const File& f) {
      int fd = fds[static_cast<std::size_t>(&f - files.data())];
      return fd >= 0 ? openFontSetFd(fd, f.Bytes.size()) : nullptr;
    }));
    byBytes.push_back(timeAll(files, threads, [](const File& f) {
      return openFontSet(const_cast<char*>(f.Bytes.data()), f.Bytes.size());
    }));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::printf("%zu files, %u threads\n", files.size(), threads);
  report("openFontSetFd", byFd);
  report("openFontSet", byBytes);
  return 0;
}
