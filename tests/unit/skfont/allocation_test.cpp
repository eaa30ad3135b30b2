// Every allocation of a file's reading made to fail in turn: the reading
// gives either the file's whole answer or a resource error, never a shorter
// answer passed off as the file's own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>

#include "skfont/variations.hpp"
#include "support/fixture_fonts.hpp"

namespace {

// The allocation that fails, counted from the arming; none when negative.
thread_local long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole process, the native library included, which takes
// operator new from the executable. Memory comes from malloc, so every
// delete must go to free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// What a reading gives, as text, so that two readings compare whole.
std::string answerOf(const platform::Result<skfont::FaceRecords>& read, const skfont::FileVariations& v) {
  std::ostringstream out;
  out << read.err.text << '|' << read.value.size();
  for (const auto& face : read.value)
    out << '|' << face.PostScript << ',' << face.FamilyName << ',' << face.Weight << ',' << face.Stretch << ','
        << face.Slant << ',' << face.Style;
  for (const auto& face : v.Faces) {
    out << "|axes " << face.Axes.size() << " instances " << face.Instances.size() << ' ' << face.PostScriptPrefix;
    for (const auto& axis : face.Axes) out << ',' << axis.Tag << axis.Name << axis.Min << axis.Max;
    for (const auto& instance : face.Instances) out << ',' << instance.Style << instance.PostScript.value_or("-");
  }
  return out.str();
}

std::string readWithFailureAt(const std::string& path, long failAt, bool& failed) {
  skfont::FileVariations variations;
  allocationsBeforeFailure = failAt;
  auto read = skfont::SkFontVariations(path, -1, variations);
  failed = allocationsBeforeFailure < 0 && failAt >= 0;
  allocationsBeforeFailure = -1;
  if (read.err.resource) return "resource error";
  return answerOf(read, variations);
}

TEST(AllocationFailure, GivesTheWholeAnswerOrAResourceError) {
  std::vector<std::string> paths = {fixtures::FixtureFonts::Get().Path("Trio.ttc"),
                                    fixtures::FixtureFonts::Get().Path("variable/VarSans.ttf"),
                                    fixtures::FixtureFonts::Get().Path("variable/VarTrio.ttc")};
  // A large variable font, whose fvar lies past the first bytes read.
  for (const char* installed : {"/usr/share/fonts/truetype/inter-vf/Inter.var.ttf"})
    if (std::filesystem::exists(installed)) paths.emplace_back(installed);

  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    bool failed = false;
    const std::string whole = readWithFailureAt(path, -1, failed);
    ASSERT_NE(whole, "resource error");
    ASSERT_NE(whole.find("|axes"), std::string::npos);
    long failAt = 0;
    for (;; ++failAt) {
      const std::string got = readWithFailureAt(path, failAt, failed);
      if (!failed) {
        EXPECT_EQ(got, whole);  // the reading needed fewer allocations
        break;
      }
      EXPECT_EQ(got, "resource error") << "allocation " << failAt << " failed";
    }
    EXPECT_GT(failAt, 10);
  }
}

}  // namespace
