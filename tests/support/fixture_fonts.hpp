#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// What the generator says a face reports.
struct ExpectedFace {
  std::optional<std::string> PostScript;
  std::optional<std::string> FamilyName;
  int Weight = 0;
  int Width = 0;
  int Slant = 0;
};

struct FixtureFile {
  std::string File;
  std::vector<ExpectedFace> Faces;  // none for a file without a readable face
};

// The fixture fonts, generated on first use into a directory of the build
// tree that is the test process's own and lives until the process ends.
class FixtureFonts {
 public:
  [[nodiscard]] static const FixtureFonts& Get();

  [[nodiscard]] const std::filesystem::path& Dir() const noexcept { return dir_; }
  [[nodiscard]] std::filesystem::path Path(const std::string& file) const { return dir_ / file; }
  [[nodiscard]] const std::vector<FixtureFile>& Files() const noexcept { return files_; }
  [[nodiscard]] const FixtureFile& File(const std::string& file) const;

  FixtureFonts(const FixtureFonts&) = delete;
  FixtureFonts& operator=(const FixtureFonts&) = delete;
  ~FixtureFonts();

 private:
  FixtureFonts();
  std::filesystem::path dir_;
  std::vector<FixtureFile> files_;
};

[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);

}  // namespace fixtures
