#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/worker_pool.hpp"
#include "service/faces.hpp"
#include "service/routes.hpp"
#include "support/test_fontdirs.hpp"
#include "signed_request.hpp"

namespace {

TEST(FontDirectoryOf, IsTheFirstDirectoryFromTheLastOneThatHoldsThePath) {
  const std::vector<std::string> dirs = {"/home/u/.local/share/fonts/", "/home/u/.fonts/", "/usr/share/fonts/",
                                         "/opt/one.ttf/"};
  static const struct {
    std::string_view name, path;
    std::size_t from, want;
  } cases[] = {
      {"the user's own", "/home/u/.local/share/fonts/MyLato-Black.ttf", 0, 0},
      {"deep below the machine's", "/usr/share/fonts/truetype/lato/Lato-Black.ttf", 0, 2},
      {"a name that only begins like a directory", "/usr/share/fontsX/a.ttf", 1, 1},
      {"never before the file before it", "/home/u/.fonts/a.ttf", 2, 2},
      {"a font directory that is itself a file", "/opt/one.ttf", 2, 3},
      {"under none", "/elsewhere/a.ttf", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::FontDirectoryOf(c.path, dirs, c.from), c.want);
  }
}

TEST(InstancePostScriptName, KeepsOnlyLettersAndDigits) {
  static const struct {
    std::string_view name, prefix, subfamily, want;
  } cases[] = {
      {"plain", "Inter", "Bold", "Inter-Bold"},
      {"spaces go", "Inter Display", "Semi Bold Italic", "InterDisplay-SemiBoldItalic"},
      {"punctuation and non-ASCII go", "Caf\xc3\xa9 (Sans)", "Light-Condensed 3.5", "CafSans-LightCondensed35"},
      {"empty parts keep the hyphen", "", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::InstancePostScriptName(c.prefix, c.subfamily), c.want);
  }
}

TEST(InstancePostScriptName, LongNamesBecomePrefixAndDigest) {
  // 63 characters exactly stay as they are.
  const std::string prefix31(31, 'P');
  const std::string exact = service::InstancePostScriptName(prefix31, std::string(31, 's'));
  EXPECT_EQ(exact, prefix31 + "-" + std::string(31, 's'));

  static const struct {
    std::string_view name;
    std::string prefix, subfamily, wantStart;
  } cases[] = {
      {"one over", prefix31, std::string(32, 's'), std::string(27, 'P') + "-"},
      {"short prefix kept whole", "Inter", std::string(80, 'x'), "Inter-"},
      {"long prefix cut", std::string(100, 'Q'), "Bold", std::string(27, 'Q') + "-"},
      {"prefix of dropped characters", "A B C", std::string(70, 'y'), "ABC-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = service::InstancePostScriptName(c.prefix, c.subfamily);
    EXPECT_LE(got.size(), service::MaxPostScriptNameSize);
    ASSERT_EQ(got.substr(0, c.wantStart.size()), c.wantStart);
    const std::string digest = got.substr(c.wantStart.size());
    ASSERT_EQ(digest.size(), 35u) << got;
    EXPECT_EQ(digest.substr(32), "...");
    EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEF"), 32u) << got;
  }
  // Two long names that share their first 63 characters stay apart, and a
  // name is the same every time.
  const std::string a = service::InstancePostScriptName("Family", std::string(70, 'z') + "A");
  const std::string b = service::InstancePostScriptName("Family", std::string(70, 'z') + "B");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, service::InstancePostScriptName("Family", std::string(70, 'z') + "A"));
}

TEST(WeightOfAxis, RoundsHalvesUpAndClamps) {
  static const struct {
    float wght;
    fontinfo::FontWeight want;
  } cases[] = {{400, 400}, {350.5f, 351}, {350.49f, 350}, {-0.5f, 1}, {0, 1}, {1, 1}, {999.5f, 1000}, {1000, 1000},
               {1200, 1000}, {0.5f, 1}, {100.25f, 100}};
  for (const auto& c : cases) EXPECT_EQ(service::WeightOfAxis(c.wght), c.want) << c.wght;
}

TEST(StretchOfAxis, TakesTheNearestClassAndTheLowerOnATie) {
  static const struct {
    float wdth;
    fontinfo::FontStretch want;
  } cases[] = {{50, 1},  {62.5f, 2}, {75, 3},  {87.5f, 4}, {100, 5}, {112.5f, 6}, {125, 7},   {150, 8},
               {200, 9}, {10, 1},    {56.25f, 1}, {56.3f, 2}, {93.75f, 4}, {137.5f, 7}, {175, 8}, {175.1f, 9},
               {400, 9}, {99, 5}};
  for (const auto& c : cases) EXPECT_EQ(service::StretchOfAxis(c.wdth), c.want) << c.wdth;
}

TEST(SlantOfAxes, ItalThenSlntElseTheFaces) {
  static const struct {
    std::string_view name;
    std::optional<float> ital, slnt;
    fontinfo::FontSlant face, want;
  } cases[] = {
      {"neither axis: the face's", std::nullopt, std::nullopt, 2, 2},
      {"ital 1", 1.0f, std::nullopt, 0, 1},
      {"ital 0.5", 0.5f, std::nullopt, 0, 1},
      {"ital 0.49, no slnt", 0.49f, std::nullopt, 1, 0},
      {"slnt -10", std::nullopt, -10.0f, 0, 2},
      {"slnt 0", std::nullopt, 0.0f, 1, 0},
      {"ital wins over slnt", 1.0f, -10.0f, 0, 1},
      {"ital 0 and slnt -10", 0.0f, -10.0f, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::SlantOfAxes(c.ital, c.slnt, c.face), c.want);
  }
}

TEST(AppendCoordinates, NamesEachTagOnceWithItsFirstAxis) {
  static const struct {
    std::string_view name;
    std::vector<std::string> tags;
    std::vector<float> coords;
    std::vector<bool> first;  // FirstAxesOfTags
    std::string_view want;
  } cases[] = {
      {"no axes", {}, {}, {}, "{}"},
      {"distinct tags", {"wght", "wdth"}, {400, 100}, {}, R"({"wght":400,"wdth":100})"},
      {"one tag twice", {"wght", "wght"}, {400, 300}, {true, false}, R"({"wght":400})"},
      {"a tag twice apart", {"wght", "wdth", "wght"}, {400, 100, 300}, {true, true, false},
       R"({"wght":400,"wdth":100})"},
      {"two tags twice", {"wdth", "wght", "wght", "wdth"}, {75, 1, 2, 3}, {true, true, false, false},
       R"({"wdth":75,"wght":1})"},
      {"a tag three times", {"XHGT", "XHGT", "XHGT"}, {1, 2, 3}, {true, false, false}, R"({"XHGT":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<skfont::Axis> axes;
    for (const auto& tag : c.tags) axes.push_back({tag, "", 0, 0, 0, false});
    const std::vector<bool> first = service::FirstAxesOfTags(axes);
    EXPECT_EQ(first, c.first);
    std::string out;
    service::AppendCoordinates(out, axes, first, c.coords);
    EXPECT_EQ(out, c.want);
  }
}

std::string faces(const service::Settings& settings) {
  const platform::Request request = servicetest::SignedRequest(settings.signingKey, "/font/faces");
  platform::ReplyRecorder reply;
  service::listFaces(reply, request, settings);
  EXPECT_EQ(reply.status, 200);
  return reply.body;
}

TEST(ListFaces, ListsNoFontsAsAnEmptyArray) {
  findfonttest::setFontDirectories({"/nonexistent-font-dir/"});
  service::Settings settings{"0123456789abcdef"};
  EXPECT_EQ(faces(settings), "[]");
  findfonttest::setFontDirectories({});
}

// Debian's fonts-inter-variable: six files, 72 named instances in all.
TEST(ListFaces, ListsEveryInstanceOfInter) {
  const std::string dir = "/usr/share/fonts/truetype/inter-vf/";
  if (!std::filesystem::exists(dir + "Inter.var.ttf")) GTEST_SKIP() << "fonts-inter-variable is not installed";
  findfonttest::setFontDirectories({dir});
  service::Settings settings{"0123456789abcdef"};
  platform::WorkerPool pool(3);
  settings.pool = &pool;
  const std::string body = faces(settings);
  std::size_t records = 0, own = 0;
  for (std::size_t at = 0; (at = body.find("\"Index\":", at)) != std::string::npos; ++at) ++records;
  for (std::size_t at = 0; (at = body.find("\"Instance\":null", at)) != std::string::npos; ++at) ++own;
  EXPECT_EQ(own, 6u);
  EXPECT_EQ(records, 78u);
  findfonttest::setFontDirectories({});
}

}  // namespace
