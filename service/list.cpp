#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gather/findfont.hpp"
#include "skfont/face_reader.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

namespace {

// One font file of the walk and the faces read from it, with the parts of
// each face's JSON object that the style clash rule leaves alone, written by
// the thread that read the file.
struct FileFaces {
  std::string Path;
  int Directory = -1;  // a descriptor of the directory holding the file, kept open by the walk's Directories
  skfont::FaceRecords Faces;
  // Each face's part from "{" up to "\"Style\":", one after another, then
  // the Path member and "}", which the faces share: one buffer per file.
  std::string Json;
  std::vector<std::size_t> HeadEnds;  // per face, where its part of Json ends

  [[nodiscard]] std::string_view jsonHead(std::size_t face) const {
    const std::size_t begin = face == 0 ? 0 : HeadEnds[face - 1];
    return std::string_view(Json).substr(begin, HeadEnds[face] - begin);
  }
  [[nodiscard]] std::string_view jsonTail() const {
    return std::string_view(Json).substr(HeadEnds.empty() ? 0 : HeadEnds.back());
  }
};

// A face to be listed.
struct Listed {
  fontinfo::FontInfoBk* Record;
  std::string_view JsonHead;  // into its file's Json
  std::string_view JsonTail;
};

// The files found, and the open directories they name, held until every
// file is read: kept once per directory, not once per file, so that the
// walk and the readers do not contend for one count of holders per file.
struct WalkedFiles {
  platform::AppendOnlyArray<FileFaces> Files;
  std::vector<platform::DirectoryHandle> Directories;

  void add(const std::string& path, const platform::DirectoryHandle& directory) {
    FileFaces& file = Files.pushBack({});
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

// The members before Style's value. Style comes second to last so that the
// rest of the object can be written before the clash rule has been applied.
void appendJsonHead(std::string& out, const fontinfo::FontInfo& info) {
  out += '{';
  appendMember(out, "PostScript", info.PostScript);
  out += ',';
  appendMember(out, "FileName", info.FileName);
  out += ',';
  appendMember(out, "FontName", info.FontName);
  out += ',';
  appendMember(out, "FamilyName", info.FamilyName);
  out += ',';
  appendMember(out, "Stretch", info.Stretch);
  out += ',';
  appendMember(out, "Weight", info.Weight);
  out += ',';
  appendMember(out, "Slant", info.Slant);
  out += ",\"Style\":";
}

void appendJsonTail(std::string& out, std::string_view path) {
  out += ',';
  appendMember(out, "Path", path);
  out += '}';
}

// A file that cannot be read is left out; the listing shows the rest.
void readFile(FileFaces& file) {
  (void)skfont::readFaceRecords(file.Path, file.Directory, file.Faces);
  if (file.Faces.empty()) return;
  file.HeadEnds.reserve(file.Faces.size());
  // Most faces' members take fewer bytes than this.
  file.Json.reserve(file.Faces.size() * 320 + file.Path.size() + 16);
  for (const fontinfo::FontInfoBk& face : file.Faces) {
    appendJsonHead(file.Json, face);
    file.HeadEnds.push_back(file.Json.size());
  }
  appendJsonTail(file.Json, file.Path);
}

// Walks the font directories and reads every font file found. With a pool,
// its threads read files while the walk goes on.
void readFiles(platform::WorkerPool* pool, WalkedFiles& walked) {
  auto& files = walked.Files;
  if (!pool) {
    findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
      walked.add(path, directory);
    });
    for (std::size_t i = 0; i < files.size(); ++i) readFile(files[i]);
    walked.Directories.clear();
    return;
  }
  pool->forEachAnnounced(
      [&](const platform::WorkerPool::Announce& announce) {
        findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
          walked.add(path, directory);
          if (files.size() % AnnounceEvery == 0) announce(files.size());
        });
        announce(files.size());
      },
      [&](std::size_t i) { readFile(files[i]); });
  walked.Directories.clear();
}

bool sameFamily(const Listed& a, const Listed& b) { return a.Record->FamilyName == b.Record->FamilyName; }

bool sameFace(const Listed& a, const Listed& b) {
  return sameFamily(a, b) && a.Record->PostScript == b.Record->PostScript;
}

// Every face once, by family name and then PostScript name in byte order.
// Of faces filed under the same two names, the one read last stands: the
// later face of a file, the face of the later file in walk order.
std::vector<Listed> uniqueFaces(platform::AppendOnlyArray<FileFaces>& files) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) count += files[i].Faces.size();
  std::vector<Listed> faces;
  faces.reserve(count);
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileFaces& file = files[i];
    for (std::size_t f = 0; f < file.Faces.size(); ++f)
      faces.push_back({&file.Faces[f], file.jsonHead(f), file.jsonTail()});
  }
  // Stable, so that faces of the same names stay in the order read.
  std::stable_sort(faces.begin(), faces.end(), [](const Listed& a, const Listed& b) {
    if (const int c = a.Record->FamilyName.compare(b.Record->FamilyName)) return c < 0;
    return a.Record->PostScript < b.Record->PostScript;
  });
  std::vector<Listed> unique;
  unique.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i + 1 < faces.size() && sameFace(faces[i], faces[i + 1])) continue;
    unique.push_back(faces[i]);
  }
  return unique;
}

// When two faces of a family share a Style, every face of that family is
// listed under its StyleBk instead, so that each stays tellable apart.
// styles is scratch space, kept by the caller across families.
void resolveStyleClashes(std::span<const Listed> family, std::vector<std::string_view>& styles) {
  styles.clear();
  for (const Listed& face : family) styles.push_back(face.Record->Style);
  std::sort(styles.begin(), styles.end());
  if (std::adjacent_find(styles.begin(), styles.end()) == styles.end()) return;
  for (const Listed& face : family) face.Record->Style = face.Record->StyleBk;
}

void resolveStyleClashes(const std::vector<Listed>& fiList) {
  std::vector<std::string_view> styles;
  for (auto family = fiList.begin(); family != fiList.end();) {
    const auto end = std::find_if(family, fiList.end(), [&](const Listed& f) { return !sameFamily(*family, f); });
    resolveStyleClashes({family, end}, styles);
    family = end;
  }
}

std::string encodeList(const std::vector<Listed>& fiList) {
  std::size_t size = 2;
  for (const Listed& face : fiList)
    size += face.JsonHead.size() + face.Record->Style.size() + 2 + face.JsonTail.size() + 1;
  std::string body;
  body.reserve(size);
  body += '[';
  for (std::size_t i = 0; i < fiList.size(); ++i) {
    if (i) body += ',';
    body += fiList[i].JsonHead;
    platform::AppendJsonString(body, fiList[i].Record->Style);
    body += fiList[i].JsonTail;
  }
  body += ']';
  return body;
}

}  // namespace

void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);

  WalkedFiles walked;
  readFiles(settings.pool, walked);
  auto& files = walked.Files;

  // Families and faces come out in byte order of their names, so the
  // listing is the same from one request to the next.
  const std::vector<Listed> fiList = uniqueFaces(files);
  resolveStyleClashes(fiList);
  const std::string body = encodeList(fiList);

  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.write(body);
  // The reply ends only once this returns: the records are let go by the
  // pool's threads rather than one by one here.
  if (settings.pool)
    settings.pool->forEach(files.size(), [&](std::size_t i) { files[i] = FileFaces{}; });
}

}  // namespace service
