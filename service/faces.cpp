// "/font/faces": every face of every font file, and every named instance of
// each variable face, with axes, coordinates, size and modification time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/sha.h>

#include "font_files.hpp"
#include "gather/findfont.hpp"
#include "listed_face.hpp"
#include "platform/json.hpp"
#include "service/faces.hpp"
#include "service/listing.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "service/validator.hpp"
#include "skfont/face_reader.hpp"
#include "skfont/variations.hpp"

namespace service {

namespace {

const skfont::FaceVariations StaticFace;

// One object of the reply.
struct FaceRecord {
  const ListedFace* Info = nullptr;          // the file's record, or an instance's in its InstanceInfos
  NamePrefix FamilyKey;                      // of the family name
  std::size_t At = 0;                        // in the order made, file after file
  std::size_t File = 0;  // in walk order
  std::size_t Root = 0;  // the index of its file's font directory
  std::int64_t Index = 0;
  std::optional<std::size_t> Instance;
  const skfont::FaceVariations* Variations = &StaticFace;
  const std::vector<float>* Coordinates = nullptr;  // null: none (a static face)
  const std::vector<bool>* FirstAxes = nullptr;     // FirstAxesOfTags of the face's axes, with Coordinates
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;
  std::string_view StyleName;   // never empty
  std::string_view FullName;    // empty: FullFamily, a blank and StyleName
  std::string_view FullFamily;
};

// One font file of the walk, its faces as the listing reads them, their
// variations, and the records made of them with what those point to.
struct FoundFile {
  std::string Path;  // its faces view it
  int Directory = -1;  // kept open by WalkedFiles
  std::size_t Root = 0;  // the index of the font directory it was found under
  findfont::FileFacts Facts;
  std::span<ListedFace> Faces;  // in the request's arena
  skfont::FileVariations Variations;
  std::vector<FaceRecord> Records;           // numbered by recordsOf
  std::vector<std::vector<float>> Defaults;  // reserved in full: records point into it
  std::vector<std::vector<bool>> FirstAxes;  // likewise, one per face with axes
  std::vector<ListedFace> InstanceInfos;     // likewise
};

// A file's error is dropped, not what was read before it, as in the listing.
platform::Error readFaces(FoundFile& file, RecordArena& arena) {
  FactsHook facts(file.Facts);
  // Every face read, each with its index; but a file past its budget adds
  // no records, and its faces count only for the listing's clash rule, which
  // sees those the listing keeps.
  const auto kept = [&file](std::span<const skfont::FaceView> read) {
    return file.Variations.OverBudget ? listableFaces(read) : std::vector<bool>{};
  };
  ArenaFiler filer(file.Faces, arena, file.Path, kept);
  file.Variations = {};  // a file read again starts afresh
  return skfont::SkFontVariations(file.Path, file.Directory, file.Variations, &facts, filer,
                                  {MaxFileRecords, MaxFileBytes});
}

// text, copied into the arena. Throws std::bad_alloc.
std::string_view keepText(RecordArena& arena, std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(arena.allocate(text.size()));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

std::vector<float> defaultsOf(const skfont::FaceVariations& v) {
  std::vector<float> coords;
  coords.reserve(v.Axes.size());
  for (const skfont::Axis& axis : v.Axes) coords.push_back(axis.Default);
  return coords;
}

std::optional<float> coordinate(const skfont::FaceVariations& v, const std::vector<float>& coords,
                                std::string_view tag) {
  for (std::size_t i = 0; i < v.Axes.size() && i < coords.size(); ++i)
    if (v.Axes[i].Tag == tag) return coords[i];
  return std::nullopt;
}

// An instance's record: its text the face's, the instance's in the file's
// variations, and a PostScript name made for it in the arena.
ListedFace instanceInfo(const ListedFace& face, const skfont::FaceVariations& v, const skfont::Instance& instance,
                        RecordArena& arena) {
  ListedFace info = face;
  info.Style = instance.Style;
  info.PostScript = instance.PostScript ? std::string_view(*instance.PostScript)
                                        : keepText(arena, InstancePostScriptName(v.PostScriptPrefix, instance.Style));
  const auto& c = instance.Coordinates;
  if (auto wght = coordinate(v, c, "wght")) info.Weight = WeightOfAxis(*wght);
  if (auto wdth = coordinate(v, c, "wdth")) info.Stretch = StretchOfAxis(*wdth);
  info.Slant = SlantOfAxes(coordinate(v, c, "ital"), coordinate(v, c, "slnt"), face.Slant);
  return info;
}

const std::vector<float> NoCoordinates;
const std::vector<bool> EveryAxis;

const std::vector<float>& coordsOf(const FaceRecord& r) { return r.Coordinates ? *r.Coordinates : NoCoordinates; }

// The members by which two records are the same face twice; axes are
// compared by tag with their coordinates.
bool sameFace(const FaceRecord& a, const FaceRecord& b) {
  if (a.Info->FamilyName != b.Info->FamilyName || a.Info->PostScript != b.Info->PostScript ||
      a.Info->Style != b.Info->Style || a.Info->Slant != b.Info->Slant || coordsOf(a) != coordsOf(b))
    return false;
  for (std::size_t i = 0; i < coordsOf(a).size(); ++i)
    if (a.Variations->Axes[i].Tag != b.Variations->Axes[i].Tag) return false;
  return true;
}

// The order of records by face: below zero when a comes first, zero for
// the same face.
int faceOrder(const FaceRecord& a, const FaceRecord& b) {
  if (a.FamilyKey != b.FamilyKey) return a.FamilyKey < b.FamilyKey ? -1 : 1;
  if (const int c = a.Info->FamilyName.compare(b.Info->FamilyName)) return c;
  if (const int c = a.Info->PostScript.compare(b.Info->PostScript)) return c;
  if (const int c = a.Info->Style.compare(b.Info->Style)) return c;
  if (a.Info->Slant != b.Info->Slant) return a.Info->Slant < b.Info->Slant ? -1 : 1;
  const auto& ca = coordsOf(a);
  const auto& cb = coordsOf(b);
  if (ca != cb) return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end()) ? -1 : 1;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (const int c = a.Variations->Axes[i].Tag.compare(b.Variations->Axes[i].Tag)) return c;
  return 0;
}

void appendFaceJson(std::string& out, const FaceRecord& r);

// The most characters a number of a record takes in JSON: a float's
// shortest form with its sign and exponent, an int64's digits and sign.
constexpr std::size_t MaxNumberBytes = 20;

std::size_t fullNameBytes(const FaceRecord& r) {
  return r.FullName.empty() ? r.FullFamily.size() + 1 + r.StyleName.size() : r.FullName.size();
}

// A record's JSON before escaping, but for its Axes (axesBytes), with
// each number at its longest.
std::size_t recordBytes(const FaceRecord& r, std::size_t coordinates) {
  const ListedFace& info = *r.Info;
  // The members' names, quotes and punctuation: those of a record with
  // empty strings, numbers of one digit, no axes and no instance.
  static const std::size_t fixed = [] {
    std::string out;
    const ListedFace none;
    FaceRecord empty;
    empty.Info = &none;
    empty.FullName = "-";  // one byte, which fullNameBytes counts
    appendFaceJson(out, empty);
    return out.size() - empty.FullName.size();
  }();
  constexpr std::size_t numbers = 7;  // Stretch, Weight, Slant, Index, Instance, Size, Modified
  constexpr std::string_view coordinateMembers = R"("":,)";
  return fixed + numbers * MaxNumberBytes + info.PostScript.size() + info.FileName.size() + info.FontName.size() +
         info.FamilyName.size() + std::max(info.Style.size(), info.StyleBk.size()) + info.Path.size() +
         r.StyleName.size() + fullNameBytes(r) + coordinates * (coordinateMembers.size() + 4 + MaxNumberBytes);
}

// The Axes array of a face's records before escaping, each number at its
// longest.
std::size_t axesBytes(const skfont::FaceVariations& v) {
  constexpr std::string_view axisMembers = R"({"Tag":"","Name":"","Min":,"Default":,"Max":,"Hidden":false},)";
  std::size_t bytes = 2;
  for (const skfont::Axis& axis : v.Axes)
    bytes += axisMembers.size() + axis.Tag.size() + axis.Name.size() + 3 * MaxNumberBytes;
  return bytes;
}

// A face's own names: its style and full names where it has them, else
// the Style it is listed with, and its family with that style.
void nameOwnRecord(FaceRecord& own, const skfont::FaceVariations& read) {
  own.StyleName = !read.StyleName.empty() ? std::string_view(read.StyleName)
                  : !own.Info->Style.empty() ? own.Info->Style
                                             : fontinfo::Regular;
  own.FullName = read.FullName;
  own.FullFamily = own.Info->FamilyName;
}

// A named instance's names: its subfamily name, else its face's style, and
// the typographic family completed by that style.
void nameInstanceRecord(FaceRecord& instance, const FaceRecord& own, const skfont::FaceVariations& read,
                        const skfont::Instance& named) {
  instance.StyleName = !named.Style.empty() ? std::string_view(named.Style) : own.StyleName;
  instance.FullName = {};
  instance.FullFamily = !read.TypographicFamily.empty() ? std::string_view(read.TypographicFamily)
                                                         : own.Info->FamilyName;
}

// What one file has added to the listing, counted as its records are made.
class FileBudget {
 public:
  // Takes a record of bytes; false, taking nothing, when it would pass
  // MaxFileRecords or MaxFileBytes.
  [[nodiscard]] bool take(std::size_t bytes) noexcept {
    if (records_ == MaxFileRecords || bytes > MaxFileBytes - bytes_) return false;
    ++records_;
    bytes_ += bytes;
    return true;
  }

 private:
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
};

// The records of one file, made as its faces come: each face, then its
// named instances but those that are the face's own record again. False,
// with part of them made, once the next would pass the file's budget.
bool keepRecords(FoundFile& file, std::size_t f, RecordArena& arena) {
  std::size_t instances = 0;
  std::size_t variable = 0;
  for (std::size_t i = 0; i < file.Faces.size() && i < file.Variations.Faces.size(); ++i) {
    instances += file.Variations.Faces[i].Instances.size();
    variable += !file.Variations.Faces[i].Axes.empty();
  }
  if (file.Faces.size() + instances > MaxFileRecords) return false;
  file.Records.reserve(file.Faces.size() + instances);
  file.Defaults.reserve(variable);
  file.FirstAxes.reserve(variable);
  file.InstanceInfos.reserve(instances);
  FileBudget budget;
  for (std::size_t i = 0; i < file.Faces.size(); ++i) {
    FaceRecord own;
    own.Info = &file.Faces[i];
    own.FamilyKey = prefixKey(own.Info->FamilyName);
    own.File = f;
    own.Root = file.Root;
    own.Index = static_cast<std::int64_t>(i);
    own.Size = file.Variations.Size;
    own.Modified = file.Variations.Modified;
    const skfont::FaceVariations& read = i < file.Variations.Faces.size() ? file.Variations.Faces[i] : StaticFace;
    nameOwnRecord(own, read);
    if (!read.Axes.empty()) {
      own.Variations = &read;
      own.Coordinates = &file.Defaults.emplace_back(defaultsOf(*own.Variations));
      own.FirstAxes = &file.FirstAxes.emplace_back(FirstAxesOfTags(own.Variations->Axes));
    }
    const skfont::FaceVariations& v = *own.Variations;
    const std::size_t axes = axesBytes(v);
    if (!budget.take(axes + recordBytes(own, v.Axes.size()))) return false;
    file.Records.push_back(own);
    for (std::size_t n = 0; n < v.Instances.size(); ++n) {
      FaceRecord instance = own;
      instance.Info = &file.InstanceInfos.emplace_back(instanceInfo(*own.Info, v, v.Instances[n], arena));
      instance.Instance = n;
      instance.Coordinates = &v.Instances[n].Coordinates;
      nameInstanceRecord(instance, own, read, v.Instances[n]);
      if (sameFace(instance, own)) {
        file.InstanceInfos.pop_back();
        continue;
      }
      if (!budget.take(axes + recordBytes(instance, v.Axes.size()))) return false;
      file.Records.push_back(instance);
    }
  }
  return true;
}

// The records of one file (keepRecords), or none when they would pass its
// budget or its variations did. Runs after the style clashes are
// resolved, since a face's record carries its listed Style.
void makeRecords(FoundFile& file, std::size_t f, RecordArena& arena) {
  if (file.Variations.OverBudget || keepRecords(file, f, arena)) return;
  // What was made goes at once, not with the listing.
  std::vector<FaceRecord>().swap(file.Records);
  std::vector<std::vector<float>>().swap(file.Defaults);
  std::vector<std::vector<bool>>().swap(file.FirstAxes);
  std::vector<ListedFace>().swap(file.InstanceInfos);
}

// Every file's records, made on the pool and numbered in the order made,
// file after file. They stay with their files. Throws std::bad_alloc.
std::vector<const FaceRecord*> recordsOf(platform::AppendOnlyArray<FoundFile>& files, RecordArena& arena,
                                         platform::WorkerPool* pool) {
  // A file's records cost a few allocations: worth threads from a thousand files on.
  constexpr std::size_t filesPerStretch = 256;
  parallelFor(files.size(), [&](std::size_t f) { makeRecords(files[f], f, arena); }, pool, filesPerStretch);
  std::vector<std::size_t> starts(files.size() + 1, 0);
  for (std::size_t f = 0; f < files.size(); ++f) starts[f + 1] = starts[f] + files[f].Records.size();
  std::vector<const FaceRecord*> records(starts.back());
  parallelFor(
      files.size(),
      [&](std::size_t f) {
        for (std::size_t i = 0; i < files[f].Records.size(); ++i) {
          files[f].Records[i].At = starts[f] + i;
          records[starts[f] + i] = &files[f].Records[i];
        }
      },
      pool);
  return records;
}

bool sameNames(const FaceRecord& a, const FaceRecord& b) {
  return a.FamilyKey == b.FamilyKey && a.Info->FamilyName == b.Info->FamilyName &&
         a.Info->PostScript == b.Info->PostScript;
}

// Of two records of the same face, whether a's file is the one listed: the
// file under the font directory that comes first (the user's own before
// the machine's), and under one directory the file read last.
bool wins(const FaceRecord& a, const FaceRecord& b) {
  if (a.Root != b.Root) return a.Root < b.Root;
  return a.File > b.File;
}

// The order of the reply inside one family and PostScript name.
bool pathOrder(const FaceRecord* a, const FaceRecord* b) {
  if (const int c = a->Info->Path.compare(b->Info->Path)) return c < 0;
  if (a->Index != b->Index) return a->Index < b->Index;
  return a->Instance < b->Instance;  // an empty optional first
}

// The records of the reply: of the records that are the same face twice,
// those of the file that wins (wins), ordered by family, PostScript name,
// path, index and instance. One sort by face, in the order made among the
// same face, brings each family and PostScript name's records together,
// and the same face's inside them; stretches of whole such groups are then
// sifted side by side. Throws std::bad_alloc.
std::vector<const FaceRecord*> replyRecords(const std::vector<const FaceRecord*>& records,
                                            platform::WorkerPool* pool) {
  // Ordered as (family prefix, family, PostScript prefix, face, order
  // made): the prefixes, inline, decide most comparisons without reaching
  // the record.
  struct Keyed {
    NamePrefix family;
    NamePrefix postScript;
    const FaceRecord* record;
  };
  const SortedItems<Keyed> sorted = sortItems<Keyed>(
      records.size(),
      [&](std::size_t i) { return Keyed{records[i]->FamilyKey, prefixKey(records[i]->Info->PostScript), records[i]}; },
      [](const Keyed& a, const Keyed& b) {
        if (a.family != b.family) return a.family < b.family;
        if (const int c = a.record->Info->FamilyName.compare(b.record->Info->FamilyName)) return c < 0;
        if (a.postScript != b.postScript) return a.postScript < b.postScript;
        if (const int c = faceOrder(*a.record, *b.record)) return c < 0;
        return a.record->At < b.record->At;
      },
      pool);
  const std::vector<const Keyed*>& order = sorted.Order;
  const auto at = [&](std::size_t i) -> const FaceRecord& { return *order[i]->record; };

  // Each stretch starts where a family and PostScript name's group does.
  const std::vector<std::size_t> starts = groupStretches(
      order.size(), stretchesFor(order.size(), pool), [&](std::size_t i) { return sameNames(at(i - 1), at(i)); });
  std::vector<std::vector<const FaceRecord*>> keptIn(starts.size() - 1);
  const auto sift = [&](std::size_t k) {
    std::vector<const FaceRecord*>& kept = keptIn[k];
    const std::size_t last = starts[k + 1];
    kept.reserve(last - starts[k]);
    for (std::size_t names = starts[k]; names < last;) {
      const std::size_t namesStart = kept.size();
      std::size_t begin = names;
      for (; begin < last && sameNames(at(names), at(begin));) {
        std::size_t end = begin + 1;
        const FaceRecord* winner = &at(begin);
        for (; end < last && sameFace(at(begin), at(end)); ++end)
          if (wins(at(end), *winner)) winner = &at(end);
        for (std::size_t i = begin; i < end; ++i)
          if (at(i).File == winner->File) kept.push_back(&at(i));
        begin = end;
      }
      // Path, index and instance tell any two records apart, so the order
      // is total.
      std::sort(kept.begin() + static_cast<std::ptrdiff_t>(namesStart), kept.end(), pathOrder);
      names = begin;
    }
  };
  forEachOnPool(keptIn.size(), sift, pool);
  std::vector<const FaceRecord*> kept;
  std::size_t total = 0;
  for (const auto& part : keptIn) total += part.size();
  kept.reserve(total);
  for (const auto& part : keptIn) kept.insert(kept.end(), part.begin(), part.end());
  return kept;
}

void appendAxes(std::string& out, const skfont::FaceVariations& v) {
  out += '[';
  for (std::size_t i = 0; i < v.Axes.size(); ++i) {
    const skfont::Axis& axis = v.Axes[i];
    if (i) out += ',';
    out += "{\"Tag\":";
    platform::AppendJsonString(out, axis.Tag);
    out += ",\"Name\":";
    platform::AppendJsonString(out, axis.Name);
    out += ",\"Min\":";
    platform::AppendJsonNumber(out, axis.Min);
    out += ",\"Default\":";
    platform::AppendJsonNumber(out, axis.Default);
    out += ",\"Max\":";
    platform::AppendJsonNumber(out, axis.Max);
    out += ",\"Hidden\":";
    out += axis.Hidden ? "true" : "false";
    out += '}';
  }
  out += ']';
}

void appendFaceJson(std::string& out, const FaceRecord& r) {
  appendFontJson(out, *r.Info);
  out.pop_back();  // the object goes on after the listing's members
  out += ",\"Index\":";
  platform::AppendJsonInt(out, r.Index);
  out += ",\"Instance\":";
  if (r.Instance)
    platform::AppendJsonInt(out, static_cast<std::int64_t>(*r.Instance));
  else
    out += "null";
  out += ",\"Axes\":";
  appendAxes(out, *r.Variations);
  out += ",\"Coordinates\":";
  AppendCoordinates(out, r.Variations->Axes, r.FirstAxes ? *r.FirstAxes : EveryAxis, coordsOf(r));
  out += ",\"Size\":";
  platform::AppendJsonInt(out, static_cast<std::int64_t>(r.Size));
  out += ",\"Modified\":";
  platform::AppendJsonInt(out, r.Modified);
  out += ",\"StyleName\":";
  platform::AppendJsonString(out, r.StyleName);
  out += ",\"FullName\":";
  if (r.FullName.empty()) {
    std::string full;
    full.reserve(fullNameBytes(r));
    full.append(r.FullFamily).append(1, ' ').append(r.StyleName);
    platform::AppendJsonString(out, full);
  } else {
    platform::AppendJsonString(out, r.FullName);
  }
  out += '}';
}

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void appendNameChars(std::string& out, std::string_view s) {
  for (char c : s)
    if (isNameChar(c)) out += c;
}

void findRoots(platform::AppendOnlyArray<FoundFile>& files, const std::vector<std::string>& dirs) {
  std::size_t root = 0;
  for (std::size_t f = 0; f < files.size(); ++f) files[f].Root = root = FontDirectoryOf(files[f].Path, dirs, root);
}

// Records encoded into one piece of the body, some 100 KiB of JSON.
constexpr std::size_t RecordsPerPiece = 256;

// The records of one request and the files they came from.
struct Read {
  RecordArena Arena;
  WalkedFiles<FoundFile> Walked;
};

void writeFaces(platform::ReplyWriter& writer, const Settings& settings) {
  const ReleasedAfterReply<Read> read(settings.pool);
  if (!read) return errorReply(writer, platform::SystemError("list", "/font/faces", ENOMEM).text);
  auto& files = read->Walked.Files;
  const auto stamp = readStampedFontFiles(settings.pool, read->Walked,
                                          [&](FoundFile& file) { return readFaces(file, read->Arena); });
  if (stamp.err) return errorReply(writer, stamp.err.text);

  bool started = false;
  try {
    // A face's own record carries the values the listing gives it: its Style
    // after the listing's clash rule where the listing keeps it.
    std::vector<ListedFace*> all;
    for (std::size_t f = 0; f < files.size(); ++f)
      for (ListedFace& face : files[f].Faces) all.push_back(&face);
    resolveStyleClashes<ListedFace>(mergeFaces(all, settings.pool), settings.pool);
    findRoots(files, findfont::getFontDirectories());

    const std::vector<const FaceRecord*> records =
        replyRecords(recordsOf(files, read->Arena, settings.pool), settings.pool);
    setCrossOriginHeaders(writer.header());
    setJsonContentType(writer.header());
    setValidatorHeaders(writer.header(), entityTag(stamp.value));
    writeJsonArray(writer, records, settings.pool, RecordsPerPiece, started,
                   [](std::string& out, const FaceRecord* record) { appendFaceJson(out, *record); });
  } catch (const std::bad_alloc&) {
    // Once part of the body is out, only a reply that never ends can say
    // that it is not all there is.
    if (started) return writer.abort();
    writer.header() = {};
    errorReply(writer, platform::SystemError("list", "/font/faces", ENOMEM).text);
  }
}

}  // namespace

std::vector<bool> FirstAxesOfTags(std::span<const skfont::Axis> axes) {
  std::vector<const skfont::Axis*> byTag(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) byTag[i] = &axes[i];
  // Stable, so that of the axes of one tag the first in axis order leads.
  std::stable_sort(byTag.begin(), byTag.end(),
                   [](const skfont::Axis* a, const skfont::Axis* b) { return a->Tag < b->Tag; });
  std::vector<bool> first;
  for (std::size_t k = 1; k < byTag.size(); ++k) {
    if (byTag[k]->Tag != byTag[k - 1]->Tag) continue;
    if (first.empty()) first.assign(axes.size(), true);
    first[static_cast<std::size_t>(byTag[k] - axes.data())] = false;
  }
  return first;
}

void AppendCoordinates(std::string& out, std::span<const skfont::Axis> axes, const std::vector<bool>& firstAxes,
                       std::span<const float> coords) {
  out += '{';
  bool any = false;
  for (std::size_t i = 0; i < coords.size() && i < axes.size(); ++i) {
    if (!firstAxes.empty() && !firstAxes[i]) continue;
    if (any) out += ',';
    any = true;
    platform::AppendJsonString(out, axes[i].Tag);
    out += ':';
    platform::AppendJsonNumber(out, coords[i]);
  }
  out += '}';
}

std::string InstancePostScriptName(std::string_view prefix, std::string_view subfamily) {
  std::string name;
  appendNameChars(name, prefix);
  const std::size_t prefixSize = name.size();
  name += '-';
  appendNameChars(name, subfamily);
  if (name.size() <= MaxPostScriptNameSize) return name;

  // Too long for older PostScript software: the prefix, cut to fit, then a
  // digest of the whole name, so that two long names stay apart.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  static constexpr std::size_t DigestChars = 32;
  static constexpr std::string_view Ellipsis = "...";
  std::string shortened = name.substr(0, std::min(prefixSize, MaxPostScriptNameSize - 1 - DigestChars - Ellipsis.size()));
  shortened += '-';
  for (std::size_t i = 0; i < DigestChars / 2; ++i) {
    shortened += HexDigits[digest[i] >> 4];
    shortened += HexDigits[digest[i] & 0xF];
  }
  shortened += Ellipsis;
  return shortened;
}

std::size_t FontDirectoryOf(std::string_view path, std::span<const std::string> dirs, std::size_t from) {
  for (std::size_t k = from; k < dirs.size(); ++k) {
    const std::string_view dir = dirs[k];
    if (path.starts_with(dir) || (dir.ends_with('/') && path == dir.substr(0, dir.size() - 1))) return k;
  }
  return from;
}

fontinfo::FontWeight WeightOfAxis(float wght) {
  const double rounded = std::floor(static_cast<double>(wght) + 0.5);
  return static_cast<fontinfo::FontWeight>(std::clamp(rounded, 1.0, 1000.0));
}

fontinfo::FontStretch StretchOfAxis(float wdth) {
  static constexpr double percents[] = {50, 62.5, 75, 87.5, 100, 112.5, 125, 150, 200};
  std::size_t best = 0;
  for (std::size_t i = 1; i < std::size(percents); ++i)
    if (std::fabs(wdth - percents[i]) < std::fabs(wdth - percents[best])) best = i;
  return static_cast<fontinfo::FontStretch>(best + 1);
}

fontinfo::FontSlant SlantOfAxes(std::optional<float> ital, std::optional<float> slnt, fontinfo::FontSlant face) {
  if (!ital && !slnt) return face;
  if (ital && *ital >= 0.5f) return 1;
  if (slnt && *slnt != 0) return 2;
  return 0;
}

void listFaces(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);
  if (answeredNotModified(writer, request, settings)) return;
  writeFaces(writer, settings);
}

}  // namespace service
