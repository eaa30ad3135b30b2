#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gather/findfont.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"
#include "service/listing.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "skfont/face_reader.hpp"

namespace service {

namespace {

// One font file of the walk and the faces read from it.
struct FoundFile {
  std::string Path;
  int Directory = -1;  // a descriptor of the directory holding the file, kept open by WalkedFiles
  skfont::FaceRecords Faces;
};

// The files found, and the open directories they name, held until every
// file is read: kept once per directory, not once per file, so that the
// walk and the readers do not contend for one count of holders per file.
struct WalkedFiles {
  platform::AppendOnlyArray<FoundFile> Files;
  std::vector<platform::DirectoryHandle> Directories;

  void add(const std::string& path, const platform::DirectoryHandle& directory) {
    FoundFile& file = Files.pushBack({});
    file.Path = path;
    if (!directory) return;
    if (Directories.empty() || Directories.back() != directory) Directories.push_back(directory);
    file.Directory = directory->fd();
  }
};

// How many paths the walk finds before the pool hears of them: often enough
// that the pool never waits long, seldom enough that the walk, which
// announces, is not slowed down by waking threads.
constexpr std::size_t AnnounceEvery = 16;

// The first resource error met by any thread of one listing. Once there is
// one, the listing is a failure, so the walk stops and files not yet read
// are left alone.
class Shortage {
 public:
  [[nodiscard]] bool met() const noexcept { return met_.load(std::memory_order_relaxed); }

  void note(const platform::Error& err) {
    std::lock_guard lock(mutex_);
    if (met_.load(std::memory_order_relaxed)) return;
    first_ = err;
    met_.store(true, std::memory_order_relaxed);
  }

  // Once the threads that note are done.
  [[nodiscard]] platform::Error take() { return std::move(first_); }

 private:
  std::atomic<bool> met_{false};
  std::mutex mutex_;
  platform::Error first_;
};

// A file's error is dropped, not its faces: those read before the error
// are listed with the rest; but a shortage fails the listing.
void readFaces(FoundFile& file, Shortage& shortage) {
  if (shortage.met()) return;
  auto read = skfont::SkFontType(file.Path, file.Directory);
  if (read.err.resource) return shortage.note(read.err);
  file.Faces = std::move(read.value);
}

// Walks the font directories and reads every font file found. With a pool,
// its threads read files while the walk goes on. Returns the first resource
// error met, when the files read are not all there are.
platform::Error readFiles(platform::WorkerPool* pool, WalkedFiles& walked) {
  auto& files = walked.Files;
  Shortage shortage;
  if (!pool) {
    if (auto err = findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
          walked.add(path, directory);
          return true;
        }))
      return err;
    for (std::size_t i = 0; i < files.size() && !shortage.met(); ++i) readFaces(files[i], shortage);
    walked.Directories.clear();
    return shortage.take();
  }
  pool->forEachAnnounced(
      [&](const platform::WorkerPool::Announce& announce) {
        const platform::Error err =
            findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
              walked.add(path, directory);
              if (files.size() % AnnounceEvery == 0) announce(files.size());
              return !shortage.met();
            });
        if (err) shortage.note(err);
        announce(files.size());
      },
      [&](std::size_t i) { readFaces(files[i], shortage); });
  walked.Directories.clear();
  return shortage.take();
}

FaceList facesInWalkOrder(platform::AppendOnlyArray<FoundFile>& files) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) count += files[i].Faces.size();
  FaceList faces;
  faces.reserve(count);
  for (std::size_t i = 0; i < files.size(); ++i)
    for (fontinfo::FontInfoBk& face : files[i].Faces) faces.push_back(&face);
  return faces;
}

bool sameFamily(const fontinfo::FontInfo& a, const fontinfo::FontInfo& b) { return a.FamilyName == b.FamilyName; }

bool sameNames(const fontinfo::FontInfo& a, const fontinfo::FontInfo& b) {
  return sameFamily(a, b) && a.PostScript == b.PostScript;
}

// Whether two faces of family share a Style. styles: scratch space, kept by
// the caller across families.
bool stylesClash(std::span<fontinfo::FontInfoBk* const> family, std::vector<std::string_view>& styles) {
  styles.clear();
  for (const fontinfo::FontInfoBk* face : family) styles.push_back(face->Style);
  std::sort(styles.begin(), styles.end());
  return std::adjacent_find(styles.begin(), styles.end()) != styles.end();
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonString(out, value);
}

void appendMember(std::string& out, std::string_view name, std::int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonInt(out, value);
}

// The body's size but for escapes, to reserve it at once: grown step by
// step, a body of a few thousand faces took longer to grow than to write.
std::size_t unescapedSize(const FaceList& faces) {
  // Member names, punctuation and the three numbers of one object.
  constexpr std::size_t fixedPerFace = 128;
  std::size_t size = 2;
  for (const fontinfo::FontInfoBk* face : faces)
    size += fixedPerFace + face->PostScript.size() + face->FileName.size() + face->FontName.size() +
            face->FamilyName.size() + face->Style.size() + face->Path.size();
  return size;
}

std::string encodeFontList(const FaceList& faces) {
  std::string body;
  body.reserve(unescapedSize(faces));
  body += '[';
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i) body += ',';
    appendFontJson(body, *faces[i]);
  }
  body += ']';
  return body;
}

}  // namespace

FaceList mergeFaces(FaceList faces) {
  // Stable, so that faces of the same names stay in the order read.
  std::stable_sort(faces.begin(), faces.end(), [](const fontinfo::FontInfoBk* a, const fontinfo::FontInfoBk* b) {
    if (const int c = a->FamilyName.compare(b->FamilyName)) return c < 0;
    return a->PostScript < b->PostScript;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i + 1 < faces.size() && sameNames(*faces[i], *faces[i + 1])) continue;
    faces[kept++] = faces[i];
  }
  faces.resize(kept);
  return faces;
}

void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces) {
  std::vector<std::string_view> styles;
  for (auto family = faces.begin(); family != faces.end();) {
    const auto end = std::find_if(family, faces.end(),
                                  [&](const fontinfo::FontInfoBk* face) { return !sameFamily(**family, *face); });
    const std::span<fontinfo::FontInfoBk* const> members(family, end);
    if (stylesClash(members, styles))
      for (fontinfo::FontInfoBk* face : members) face->Style = face->StyleBk;
    family = end;
  }
}

void appendFontJson(std::string& out, const fontinfo::FontInfo& face) {
  out += '{';
  appendMember(out, "PostScript", face.PostScript);
  out += ',';
  appendMember(out, "FileName", face.FileName);
  out += ',';
  appendMember(out, "FontName", face.FontName);
  out += ',';
  appendMember(out, "FamilyName", face.FamilyName);
  out += ',';
  appendMember(out, "Stretch", face.Stretch);
  out += ',';
  appendMember(out, "Weight", face.Weight);
  out += ',';
  appendMember(out, "Slant", face.Slant);
  out += ',';
  appendMember(out, "Style", face.Style);
  out += ',';
  appendMember(out, "Path", face.Path);
  out += '}';
}

void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);

  WalkedFiles walked;
  if (auto err = readFiles(settings.pool, walked)) return errorReply(writer, err.text);

  // Families and faces come out in byte order of their names, so the
  // listing is the same from one request to the next.
  const FaceList faces = mergeFaces(facesInWalkOrder(walked.Files));
  resolveStyleClashes(faces);
  const std::string body = encodeFontList(faces);

  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.write(body);
}

}  // namespace service
