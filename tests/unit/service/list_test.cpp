#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/http.hpp"
#include "platform/walk.hpp"
#include "platform/worker_pool.hpp"
#include "service/listing.hpp"
#include "service/routes.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fixture_fonts.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"
#include "signed_request.hpp"

namespace {

namespace fs = std::filesystem;
using fontinfo::FontInfoBk;

FontInfoBk face(std::string family, std::string postScript, std::string path, std::string style = "Regular",
                std::string styleBk = "Regular") {
  FontInfoBk r;
  r.FamilyName = std::move(family);
  r.PostScript = std::move(postScript);
  r.Path = std::move(path);
  r.Style = std::move(style);
  r.StyleBk = std::move(styleBk);
  return r;
}

// The faces of files in walk order, as the listing hands them to mergeFaces.
service::FaceList inWalkOrder(std::vector<std::vector<FontInfoBk>>& files) {
  service::FaceList faces;
  for (auto& file : files)
    for (FontInfoBk& f : file) faces.push_back(&f);
  return faces;
}

using Listed = std::tuple<std::string, std::string, std::string>;  // family, PostScript, path

std::vector<Listed> namesOf(const service::FaceList& faces) {
  std::vector<Listed> out;
  for (const FontInfoBk* f : faces) out.emplace_back(f->FamilyName, f->PostScript, f->Path);
  return out;
}

TEST(MergeFaces, ListsEveryFaceOnceByNamesInByteOrderTheLaterWinning) {
  struct Case {
    const char* name;
    std::vector<std::vector<FontInfoBk>> files;
    std::vector<Listed> merged;
  } cases[] = {
      {"nothing read", {}, {}},
      {"family first, then PostScript name, as unsigned bytes",
       {{face("b", "x", "1"), face("a", "z", "1"), face("\xC3\xA9", "e", "1")},
        {face("a", "y", "2"), face("B", "w", "2"), face("a b", "v", "2"), face("a", "Z", "2")}},
       {{"B", "w", "2"}, {"a", "Z", "2"}, {"a", "y", "2"}, {"a", "z", "1"}, {"a b", "v", "2"}, {"b", "x", "1"},
        {"\xC3\xA9", "e", "1"}}},
      {"two faces of one file with the same names: the later one",
       {{face("Twins", "Twins-Regular", "400"), face("Twins", "Twins-Regular", "700")}},
       {{"Twins", "Twins-Regular", "700"}}},
      // The same collection in the user's and the system's directory.
      {"the same faces in two files: the later file's",
       {{face("Trio", "Trio-Light", "user"), face("Trio", "Trio-Regular", "user"), face("Trio", "Trio-Black", "user")},
        {face("Trio", "Trio-Light", "system"), face("Trio", "Trio-Regular", "system"),
         face("Trio", "Trio-Black", "system")}},
       {{"Trio", "Trio-Black", "system"}, {"Trio", "Trio-Light", "system"}, {"Trio", "Trio-Regular", "system"}}},
      {"the latest of three, however far apart",
       {{face("F", "F-R", "1")}, {face("G", "G-R", "2")}, {face("F", "F-R", "3")}, {face("G", "G-B", "4")}},
       {{"F", "F-R", "3"}, {"G", "G-B", "4"}, {"G", "G-R", "2"}}},
      {"one name shared, the other not: both listed",
       {{face("Sans", "Same", "1"), face("Serif", "Same", "1"), face("Sans", "Other", "2")}},
       {{"Sans", "Other", "2"}, {"Sans", "Same", "1"}, {"Serif", "Same", "1"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesOf(service::mergeFaces(inWalkOrder(c.files))), c.merged);
  }
}

// Enough faces that the sort runs on several threads: names sharing long
// prefixes, many repeated, so that prefixes tie and the order read decides.
TEST(MergeFaces, PoolMergesAsOneThreadDoes) {
  std::vector<std::vector<FontInfoBk>> files(20000);
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto family = "Family Prefix " + std::to_string(next() % 900);
    files[i].push_back(face(family, family + "-" + std::to_string(next() % 7), std::to_string(i)));
  }
  const auto sequential = namesOf(service::mergeFaces(inWalkOrder(files)));
  for (const std::size_t threads : {1u, 3u, 8u}) {
    platform::WorkerPool pool(threads);
    EXPECT_EQ(namesOf(service::mergeFaces(inWalkOrder(files), &pool)), sequential) << threads << " threads";
  }
}

// Families of many faces, some clashing, so that the stretches that the
// threads take fall inside families and must move to a family's start.
TEST(ResolveStyleClashes, PoolResolvesAsOneThreadDoes) {
  std::vector<FontInfoBk> records;
  std::uint32_t seed = 777;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int family = 0; records.size() < 30000; ++family) {
    const std::string name = "Family " + std::to_string(100000 + family);
    const std::size_t size = 1 + next() % 900;
    for (std::size_t i = 0; i < size; ++i)
      // Every third family has styles of its own; the rest mostly clash.
      records.push_back(face(name, name + "-" + std::to_string(i), "",
                             "Style " + std::to_string(family % 3 == 0 ? i : next() % (size + 40)),
                             "Bk " + std::to_string(i)));
  }
  const auto resolved = [&](platform::WorkerPool* pool) {
    std::vector<FontInfoBk> copy = records;
    service::FaceList faces;
    for (FontInfoBk& f : copy) faces.push_back(&f);
    service::resolveStyleClashes(faces, pool);
    std::vector<std::string> styles;
    for (const FontInfoBk& f : copy) styles.push_back(f.Style);
    return styles;
  };
  const auto sequential = resolved(nullptr);
  // Some families clash and some do not.
  const auto clashed = std::count_if(sequential.begin(), sequential.end(),
                                     [](const std::string& style) { return style.starts_with("Bk "); });
  ASSERT_GT(clashed, 0);
  ASSERT_LT(static_cast<std::size_t>(clashed), sequential.size());
  for (const std::size_t threads : {1u, 3u, 8u}) {
    platform::WorkerPool pool(threads);
    EXPECT_EQ(resolved(&pool), sequential) << threads << " threads";
  }
}

TEST(ResolveStyleClashes, GivesEveryFaceOfAClashingFamilyItsStyleBkOnce) {
  struct Case {
    const char* name;
    std::vector<FontInfoBk> faces;  // merged: each family's faces together
    std::vector<std::string> styles;
  } cases[] = {
      {"no clash: styles stay as composed",
       {face("Sans", "Sans-Bold", "", "Bold", "Bold"), face("Sans", "Sans-Italic", "", "Italic", "Italic"),
        face("Sans", "Sans-Regular", "", "Regular", "Regular")},
       {"Bold", "Italic", "Regular"}},
      {"two faces share a Style: every face of the family, also the Regular one",
       {face("Clash", "Clash-Bold", "", "Bold", "Bold"), face("Clash", "Clash-Book", "", "Regular", "Book"),
        face("Clash", "Clash-Heavy", "", "Bold", "Heavy"), face("Other", "Other-Bold", "", "Bold", "B")},
       {"Bold", "Book", "Heavy", "Bold"}},
      {"done once: equal StyleBk values are both listed",
       {face("Same", "Same-Bold", "", "SemiBold", "Bold"), face("Same", "Same-Boldk", "", "SemiBold", "Bold")},
       {"Bold", "Bold"}},
      {"equal styles in different families are no clash",
       {face("A", "A-Bold", "", "Bold", "x"), face("B", "B-Bold", "", "Bold", "y")},
       {"Bold", "Bold"}},
      {"the clash is found wherever it sits in the family",
       {face("F", "F-1", "", "Bold", "1"), face("F", "F-2", "", "Light", "2"), face("F", "F-3", "", "Italic", "3"),
        face("F", "F-4", "", "Light", "4")},
       {"1", "2", "3", "4"}},
      {"nothing to do", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::FaceList faces;
    for (FontInfoBk& f : c.faces) faces.push_back(&f);
    service::resolveStyleClashes(faces);
    std::vector<std::string> styles;
    for (const FontInfoBk& f : c.faces) styles.push_back(f.Style);
    EXPECT_EQ(styles, c.styles);
  }
}

TEST(AppendFontJson, WritesTheMembersInOrderEscapedWithoutStyleBk) {
  FontInfoBk r;
  r.PostScript = "Esc-Regular";
  r.FileName = "Esc \"1\".ttf";
  r.FontName = "Esc \"1\"";
  r.FamilyName = "Esc <&> \u2028\x01 \u5b57";
  r.Stretch = 0;
  r.Weight = -50;
  r.Slant = 2;
  r.Style = "  Oblique";
  r.Path = "/fonts\\dir/Esc \"1\".ttf";
  r.StyleBk = "never written";
  std::string out = "[";  // appended to, not replaced
  service::appendFontJson(out, r);
  EXPECT_EQ(out,
            "[{\"PostScript\":\"Esc-Regular\",\"FileName\":\"Esc \\\"1\\\".ttf\",\"FontName\":\"Esc \\\"1\\\"\","
            "\"FamilyName\":\"Esc \\u003c\\u0026\\u003e \\u2028\\u0001 \u5b57\",\"Stretch\":0,\"Weight\":-50,"
            "\"Slant\":2,\"Style\":\"  Oblique\",\"Path\":\"/fonts\\\\dir/Esc \\\"1\\\".ttf\"}");
}

// Each write of the writer, and false from the one given.
class PieceRecorder final : public platform::ReplyWriter {
 public:
  explicit PieceRecorder(std::size_t goneAfter = 0) : goneAfter_(goneAfter) {}
  platform::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  bool write(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return pieces.size() != goneAfter_;
  }
  std::uint64_t sendFile(int, std::uint64_t, std::uint64_t) override { return 0; }
  void abort() override {}
  bool flush() override { return true; }
  bool peerClosed(std::chrono::milliseconds) override { return false; }

  std::vector<std::string> pieces;

 private:
  std::size_t goneAfter_;
  platform::Headers headers_;
};

TEST(WriteFontArray, WritesTheArrayPieceByPieceInOrder) {
  const struct {
    std::size_t faces;
    std::size_t perPiece;
    std::size_t goneAfter;  // the write after which the peer is gone; 0: never
    std::size_t writes;
  } cases[] = {
      {0, 4, 0, 1}, {1, 4, 0, 1}, {4, 4, 0, 1}, {5, 4, 0, 2}, {40, 3, 0, 14}, {40, 1, 0, 40}, {40, 3, 2, 2},
  };
  platform::WorkerPool pool(3);
  for (const auto& c : cases) {
    std::vector<FontInfoBk> records;
    for (std::size_t i = 0; i < c.faces; ++i) records.push_back(face("F", "F-" + std::to_string(i), "/f"));
    service::FaceList faces;
    for (FontInfoBk& r : records) faces.push_back(&r);
    std::string whole = "[";
    for (std::size_t i = 0; i < faces.size(); ++i) {
      if (i) whole += ',';
      service::appendFontJson(whole, *faces[i]);
    }
    whole += ']';
    for (platform::WorkerPool* const with : {static_cast<platform::WorkerPool*>(nullptr), &pool}) {
      SCOPED_TRACE(std::to_string(c.faces) + " faces, " + std::to_string(c.perPiece) + " a piece" +
                   (with ? ", pool" : ""));
      PieceRecorder writer(c.goneAfter);
      bool started = false;
      service::writeFontArray(writer, faces, with, c.perPiece, started);
      EXPECT_TRUE(started);
      ASSERT_EQ(writer.pieces.size(), c.writes);
      std::string body;
      for (const std::string& piece : writer.pieces) body += piece;
      EXPECT_EQ(body, c.goneAfter ? whole.substr(0, body.size()) : whole);
    }
  }
}

platform::Request signedListing(const service::Settings& settings) {
  return servicetest::SignedRequest(settings.signingKey, "/font/list");
}

std::string listing(const service::Settings& settings) {
  platform::ReplyRecorder reply;
  service::listFontInfo(reply, signedListing(settings), settings);
  EXPECT_EQ(reply.status, 200);
  return reply.body;
}

TEST(ListFontInfo, ListsNoFontsAsAnEmptyArray) {
  findfonttest::setFontDirectories({"/nonexistent-font-dir/"});
  service::Settings settings{"0123456789abcdef"};
  EXPECT_EQ(listing(settings), "[]");
  platform::WorkerPool pool(2);
  settings.pool = &pool;
  EXPECT_EQ(listing(settings), "[]");
  findfonttest::setFontDirectories({});
}

// A font directory that cannot be read for want of a descriptor fails the
// listing with the error reply naming it, with a pool or without; never a
// 200 that lists less.
TEST(ListFontInfo, ShortageOfDescriptorsFailsTheListing) {
  const findfonttest::TempTree tree;
  tree.file("user/a.ttf");
  findfonttest::setFontDirectories({tree.path("user/")});
  service::Settings settings{"0123456789abcdef"};
  platform::WorkerPool pool(2);
  for (platform::WorkerPool* const with : {static_cast<platform::WorkerPool*>(nullptr), &pool}) {
    SCOPED_TRACE(with ? "pool" : "no pool");
    settings.pool = with;
    const platform::Request request = signedListing(settings);
    const auto reply = findfonttest::ShortOfDescriptors([&] {
      platform::ReplyRecorder recorder;
      service::listFontInfo(recorder, request, settings);
      return recorder;
    });
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "open " + tree.path("user/") + ": Too many open files\n");
    ASSERT_NE(reply.sent.get("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*reply.sent.get("Access-Control-Allow-Origin"), "*");
  }
  findfonttest::setFontDirectories({});
}

// Every fixture in each of three directories, so that the same faces come
// from several files and the later file must win on every path.
TEST(ListFontInfo, PoolGivesTheSequentialListing) {
  const auto& fonts = fixtures::FixtureFonts::Get();
  const fs::path root = fs::temp_directory_path() / ("fontbridge-list-" + std::to_string(::getpid()));
  std::vector<std::string> dirs;
  for (const char* name : {"user", "library", "system"}) {
    const fs::path dir = root / name;
    fs::create_directories(dir / "sub");
    for (const auto& file : fonts.Files()) {
      fs::copy_file(fonts.Path(file.File), dir / file.File);
      fs::copy_file(fonts.Path(file.File), dir / "sub" / file.File);
    }
    dirs.push_back(dir.string() + "/");
  }
  findfonttest::setFontDirectories(dirs);

  service::Settings settings{"0123456789abcdef"};
  const std::string sequential = listing(settings);
  EXPECT_NE(sequential.find("\"Path\":\"" + root.string() + "/system/sub/"), std::string::npos);
  EXPECT_EQ(sequential.find("\"Path\":\"" + root.string() + "/user/"), std::string::npos);

  for (const std::size_t threads : {1u, 3u, 8u}) {
    platform::WorkerPool pool(threads);
    settings.pool = &pool;
    EXPECT_EQ(listing(settings), sequential) << threads << " threads";
  }
  findfonttest::setFontDirectories({});
  fs::remove_all(root);
}

// Descriptors the process has open.
std::size_t openDescriptors() {
  std::size_t open = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  return open;
}

// More directories than a walk keeps open at once, each holding fonts
// before and after a subdirectory of its own, so that the files of one
// directory come in two runs with another directory's between them. Each
// directory is opened for its files while they are read, and none is left
// open once the listing is done, whether it ran on one thread or several.
TEST(ListFontInfo, ClosesEveryDirectoryItOpenedForItsFiles) {
  const auto& fonts = fixtures::FixtureFonts::Get();
  findfonttest::TempTree tree;
  const std::string some = fonts.Files().front().File;
  for (std::size_t d = 0; d < platform::MaxOpenDirectories + 8; ++d) {
    const std::string dir = "d" + std::to_string(100 + d) + "/";
    for (const char* name : {"A-", "m/", "z-"}) {
      tree.dir(dir + "m");
      fs::copy_file(fonts.Path(some), tree.path(dir + name + some));
    }
  }
  findfonttest::setFontDirectories({tree.root() + "/"});
  service::Settings settings{"0123456789abcdef"};
  const std::size_t before = openDescriptors();
  const std::string sequential = listing(settings);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_NE(sequential.find(tree.path("d139/z-" + some)), std::string::npos);  // the last file wins
  for (const std::size_t threads : {3u, 8u}) {
    platform::WorkerPool pool(threads);
    settings.pool = &pool;
    EXPECT_EQ(listing(settings), sequential) << threads << " threads";
    EXPECT_EQ(openDescriptors(), before) << threads << " threads";
  }
  findfonttest::setFontDirectories({});
}

}  // namespace
