#include "support/fixture_fonts.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fixtures {

namespace {

// Runs the generator without a shell, so paths need no quoting.
void generate(const std::filesystem::path& dir) {
  pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    execl(FONTBRIDGE_PYTHON, FONTBRIDGE_PYTHON, FONTBRIDGE_FIXTURE_GENERATOR, dir.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fixture generator failed");
}

std::optional<std::string> nameOf(const boost::property_tree::ptree& face, const char* key) {
  // The JSON reader gives a null as the text "null"; no fixture is named so.
  auto value = face.get<std::string>(key);
  if (value == "null") return std::nullopt;
  return value;
}

}  // namespace

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

FixtureFonts::FixtureFonts() {
  std::filesystem::create_directories(FONTBRIDGE_FIXTURE_ROOT);
  std::string pattern = (std::filesystem::path(FONTBRIDGE_FIXTURE_ROOT) / "fonts-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = pattern;
  generate(dir_);

  boost::property_tree::ptree manifest;
  std::istringstream json(ReadFile(dir_ / "manifest.json"));
  boost::property_tree::read_json(json, manifest);
  for (const auto& [key, entry] : manifest) {
    FixtureFile file{entry.get<std::string>("file"), {}};
    for (const auto& [index, face] : entry.get_child("faces"))
      file.Faces.push_back({nameOf(face, "PostScript"), nameOf(face, "FamilyName"), face.get<int>("Weight"),
                            face.get<int>("Width"), face.get<int>("Slant")});
    files_.push_back(std::move(file));
  }
}

FixtureFonts::~FixtureFonts() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const FixtureFonts& FixtureFonts::Get() {
  static const FixtureFonts fonts;
  return fonts;
}

const FixtureFile& FixtureFonts::File(const std::string& file) const {
  for (const auto& f : files_)
    if (f.File == file) return f;
  throw std::out_of_range("no fixture " + file);
}

}  // namespace fixtures
