#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "otherlib/otherlib.hpp"
#include "platform/http.hpp"
#include "platform/worker_pool.hpp"
#include "service/routes.hpp"
#include "support/test_fontdirs.hpp"
#include "support/fixture_fonts.hpp"

namespace {

namespace fs = std::filesystem;

std::string listing(const service::Settings& settings) {
  const std::string t = std::to_string(std::time(nullptr));
  const platform::Request request{
      "GET", "/font/list", "t=" + t + "&r=q&s=" + otherlib::SignSha256(settings.signingKey, "/font/list" + t + "q")};
  platform::ReplyRecorder reply;
  service::listFontInfo(reply, request, settings);
  EXPECT_EQ(reply.status, 200);
  return reply.body;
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
  fs::remove_all(root);
}

}  // namespace
