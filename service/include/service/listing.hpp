#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"

// The steps of the listing between reading the files and the reply, each a
// unit of its own; listFontInfo (service/routes.hpp) composes them. Each
// takes any record with the members of FontInfoBk, whether it owns its text
// or views it, so the listing can keep its records as compact as it likes.
namespace service {

// Faces of one listing; the records belong to whoever read them.
using FaceList = std::vector<fontinfo::FontInfoBk*>;

namespace detail {

template <class Face>
bool sameFamily(const Face& a, const Face& b) {
  return std::string_view(a.FamilyName) == std::string_view(b.FamilyName);
}

// key: the member's name and colon, quoted, as one literal ("\"Path\":"),
// so that each member costs one append beside its value.
inline void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  platform::AppendJsonString(out, value);
}

inline void appendMember(std::string& out, std::string_view key, std::int64_t value) {
  out += key;
  platform::AppendJsonInt(out, value);
}

}  // namespace detail

// The first sixteen bytes of a name as two big-endian numbers, zero-padded,
// so that keys order as the names' prefixes do in byte order: most
// comparisons of two names end there without touching the names. Sixteen,
// since a library's names often share their first eight ("Noto Sans").
struct NamePrefix {
  std::uint64_t High = 0;
  std::uint64_t Low = 0;
  friend auto operator<=>(const NamePrefix&, const NamePrefix&) = default;
};

inline NamePrefix prefixKey(std::string_view text) noexcept {
  NamePrefix key;
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint64_t& half = i < 8 ? key.High : key.Low;
    half = half << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return key;
}

// Calls fn(k) for every k in [0, n), with the pool's threads and the
// caller's (the caller's alone without a pool or for one call). A
// std::bad_alloc that a call throws is thrown here once all calls are done.
template <class Fn>
void forEachOnPool(std::size_t n, Fn fn, platform::WorkerPool* pool) {
  if (!pool || n < 2) {
    for (std::size_t k = 0; k < n; ++k) fn(k);
    return;
  }
  std::atomic<bool> shortage{false};
  pool->forEach(n, [&](std::size_t k) {
    try {
      fn(k);
    } catch (const std::bad_alloc&) {
      shortage.store(true, std::memory_order_relaxed);
    }
  });
  if (shortage.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

// Calls fn(i) for every i in [0, n) as forEachOnPool does, a stretch of
// indices at a time so that light calls are not outweighed by handing them
// out: the lighter the calls, the longer the stretch.
template <class Fn>
void parallelFor(std::size_t n, Fn fn, platform::WorkerPool* pool, std::size_t stretch = 1024) {
  // Below a few stretches, waking threads costs more than it saves.
  if (n < 4 * stretch) pool = nullptr;
  forEachOnPool(
      (n + stretch - 1) / stretch,
      [&](std::size_t k) {
        for (std::size_t i = k * stretch; i < std::min(n, (k + 1) * stretch); ++i) fn(i);
      },
      pool);
}

// How many stretches of n items the pool's threads and the caller's take
// side by side: below this many items each, a stretch is not worth a thread.
inline std::size_t stretchesFor(std::size_t n, const platform::WorkerPool* pool) {
  constexpr std::size_t minStretch = 512;
  return pool ? std::max<std::size_t>(1, std::min(pool->size() + 1, n / minStretch)) : 1;
}

// Where each of count stretches of [0, n) starts, and then n: stretches of
// about equal length, each starting where a group of items does.
// continues(i), for 0 < i < n, tells whether item i is in item i - 1's
// group.
template <class Continues>
std::vector<std::size_t> groupStretches(std::size_t n, std::size_t count, Continues continues) {
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < count; ++k) {
    std::size_t at = std::max(starts.back(), n * k / count);
    while (at > 0 && at < n && continues(at)) ++at;
    starts.push_back(at);
  }
  starts.push_back(n);
  return starts;
}

// Items in runs, and the order of all of them as pointers into the runs.
template <class T>
struct SortedItems {
  std::vector<std::vector<T>> Runs;
  std::vector<const T*> Order;
};

// The items make(i) for every i in [0, n), in the order of less, found
// with the pool's threads and the caller's: runs of items made and sorted
// side by side, then the order's slices between splitters taken from the
// runs, each gathered from every run and merged, side by side. So every
// pass over the items after the runs is shared by all threads, where
// merging whole runs pairwise leaves the last passes to one or two. less
// must be a strict total order, so that the order is the one a sequential
// sort gives. Throws std::bad_alloc.
template <class T, class Make, class Less>
SortedItems<T> sortItems(std::size_t n, Make make, Less less, platform::WorkerPool* pool) {
  const std::size_t runs = stretchesFor(n, pool);
  const auto bound = [&](std::size_t run) { return n * run / runs; };
  SortedItems<T> sorted;
  sorted.Runs.resize(runs);
  // Each run is made by the thread that sorts it, so its pages are first
  // touched side by side too.
  forEachOnPool(
      runs,
      [&](std::size_t run) {
        std::vector<T>& items = sorted.Runs[run];
        items.reserve(bound(run + 1) - bound(run));
        for (std::size_t i = bound(run); i < bound(run + 1); ++i) items.push_back(make(i));
        std::sort(items.begin(), items.end(), less);
      },
      pool);
  std::vector<const T*>& order = sorted.Order;
  order.resize(n);
  if (runs == 1) {
    for (std::size_t i = 0; i < n; ++i) order[i] = &sorted.Runs[0][i];
    return sorted;
  }

  // The splitters: of each run's items at runs - 1 even steps, every
  // runs-th in order.
  const auto lessAt = [&](const T* a, const T* b) { return less(*a, *b); };
  std::vector<const T*> samples;
  samples.reserve(runs * (runs - 1));
  for (const std::vector<T>& items : sorted.Runs)
    for (std::size_t k = 1; k < runs; ++k) samples.push_back(&items[items.size() * k / runs]);
  std::sort(samples.begin(), samples.end(), lessAt);
  // cut[slice * runs + run]: where the slice starts in the run; the slice
  // after the last starts at each run's end.
  std::vector<std::size_t> cut((runs + 1) * runs, 0);
  for (std::size_t run = 0; run < runs; ++run) cut[runs * runs + run] = sorted.Runs[run].size();
  for (std::size_t slice = 1; slice < runs; ++slice) {
    const T& splitter = *samples[samples.size() * slice / runs];
    for (std::size_t run = 0; run < runs; ++run) {
      const std::vector<T>& items = sorted.Runs[run];
      cut[slice * runs + run] =
          static_cast<std::size_t>(std::lower_bound(items.begin(), items.end(), splitter, less) - items.begin());
    }
  }
  std::vector<std::size_t> starts(runs + 1, 0);
  for (std::size_t slice = 0; slice < runs; ++slice) {
    starts[slice + 1] = starts[slice];
    for (std::size_t run = 0; run < runs; ++run)
      starts[slice + 1] += cut[(slice + 1) * runs + run] - cut[slice * runs + run];
  }
  forEachOnPool(
      runs,
      [&](std::size_t slice) {
        // The slice's part of each run, one after another, then merged
        // pairwise: each part is in order already.
        std::vector<std::size_t> parts{starts[slice]};
        std::size_t out = starts[slice];
        for (std::size_t run = 0; run < runs; ++run) {
          for (std::size_t i = cut[slice * runs + run]; i < cut[(slice + 1) * runs + run]; ++i)
            order[out++] = &sorted.Runs[run][i];
          parts.push_back(out);
        }
        const auto at = [&](std::size_t part) { return order.begin() + static_cast<std::ptrdiff_t>(parts[part]); };
        for (std::size_t width = 1; width < runs; width *= 2)
          for (std::size_t first = 0; first + width < runs; first += 2 * width)
            std::inplace_merge(at(first), at(first + width), at(std::min(first + 2 * width, runs)), lessAt);
      },
      pool);
  return sorted;
}

// faces: every face read, file after file in walk order, each file's faces
// in the order read. Returns every face once, by family name and then
// PostScript name in byte order; of the faces that share both names, the
// one read last: the later face of a file, the face of the later file.
// With a pool, its threads take part in the sort.
template <class Face>
[[nodiscard]] std::vector<Face*> mergeFaces(const std::vector<Face*>& faces, platform::WorkerPool* pool = nullptr) {
  // Sorted as (family prefix, names, index): the prefix decides most
  // comparisons without touching the names, the names sit in the sorted
  // items so that a comparison reaches their text without going through
  // the record, and the index keeps faces of the same names in the order
  // read.
  struct Keyed {
    NamePrefix prefix;
    std::string_view family;
    std::string_view postScript;
    std::size_t at;
  };
  const SortedItems<Keyed> sorted = sortItems<Keyed>(
      faces.size(),
      [&](std::size_t i) {
        const std::string_view family = faces[i]->FamilyName;
        return Keyed{prefixKey(family), family, faces[i]->PostScript, i};
      },
      [](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int c = a.family.compare(b.family)) return c < 0;
        if (const int c = a.postScript.compare(b.postScript)) return c < 0;
        return a.at < b.at;
      },
      pool);
  // Of each run of the same names, the last; stretches side by side.
  const std::vector<const Keyed*>& order = sorted.Order;
  const std::size_t stretches = stretchesFor(order.size(), pool);
  std::vector<std::vector<Face*>> keptIn(stretches);
  forEachOnPool(
      stretches,
      [&](std::size_t k) {
        std::vector<Face*>& kept = keptIn[k];
        const std::size_t last = order.size() * (k + 1) / stretches;
        kept.reserve(last - order.size() * k / stretches);
        for (std::size_t i = order.size() * k / stretches; i < last; ++i) {
          if (i + 1 < order.size() && order[i]->family == order[i + 1]->family &&
              order[i]->postScript == order[i + 1]->postScript)
            continue;
          kept.push_back(faces[order[i]->at]);
        }
      },
      pool);
  std::vector<Face*> merged;
  std::size_t total = 0;
  for (const auto& kept : keptIn) total += kept.size();
  merged.reserve(total);
  for (const auto& kept : keptIn) merged.insert(merged.end(), kept.begin(), kept.end());
  return merged;
}

namespace detail {

template <class Face>
void resolveStyleClashesIn(std::span<Face* const> faces) {
  std::vector<std::string_view> styles;  // scratch space, kept across families
  for (auto family = faces.begin(); family != faces.end();) {
    const auto end =
        std::find_if(family, faces.end(), [&](const Face* face) { return !sameFamily(**family, *face); });
    styles.clear();
    for (auto it = family; it != end; ++it) styles.push_back((*it)->Style);
    std::sort(styles.begin(), styles.end());
    if (std::adjacent_find(styles.begin(), styles.end()) != styles.end())
      for (auto it = family; it != end; ++it) (*it)->Style = (*it)->StyleBk;
    family = end;
  }
}

}  // namespace detail

// When two faces of a family share a Style, every face of that family,
// also one whose Style was its own, takes its StyleBk as Style, once: two
// faces with equal StyleBk then share it. faces: each family's faces next
// to each other, as mergeFaces leaves them. With a pool, stretches of whole
// families are resolved side by side. Throws std::bad_alloc.
template <class Face>
void resolveStyleClashes(std::span<Face* const> faces, platform::WorkerPool* pool = nullptr) {
  const std::vector<std::size_t> starts =
      groupStretches(faces.size(), stretchesFor(faces.size(), pool),
                     [&](std::size_t i) { return detail::sameFamily(*faces[i - 1], *faces[i]); });
  forEachOnPool(
      starts.size() - 1,
      [&](std::size_t k) { detail::resolveStyleClashesIn(faces.subspan(starts[k], starts[k + 1] - starts[k])); },
      pool);
}

// Appends face as one object of the listing's JSON array: the FontInfo
// members in their order, StyleBk left out.
template <class Face>
void appendFontJson(std::string& out, const Face& face) {
  detail::appendMember(out, "{\"PostScript\":", face.PostScript);
  detail::appendMember(out, ",\"FileName\":", face.FileName);
  detail::appendMember(out, ",\"FontName\":", face.FontName);
  detail::appendMember(out, ",\"FamilyName\":", face.FamilyName);
  detail::appendMember(out, ",\"Stretch\":", face.Stretch);
  detail::appendMember(out, ",\"Weight\":", face.Weight);
  detail::appendMember(out, ",\"Slant\":", face.Slant);
  detail::appendMember(out, ",\"Style\":", face.Style);
  detail::appendMember(out, ",\"Path\":", face.Path);
  out += '}';
}

// Writes items as a JSON array, piece by piece, perPiece items a piece,
// each item's object by append(out, item): enough that framing and system
// calls cost little beside a piece, few enough that two windows of pieces,
// not the whole body, are held at once. The pieces of a window are encoded
// side by side on the pool's threads while the caller writes the window
// before, in order. started tells whether any of the body went to the
// writer. Stops when the peer goes away. Throws std::bad_alloc.
template <class Item, class Append>
void writeJsonArray(platform::ReplyWriter& writer, const std::vector<Item>& items, platform::WorkerPool* pool,
                    std::size_t perPiece, bool& started, Append append) {
  if (items.empty()) {
    started = true;
    writer.write("[]");
    return;
  }
  const std::size_t pieceCount = (items.size() + perPiece - 1) / perPiece;
  // Eight pieces encoded side by side stay well ahead of the writing,
  // which waits for the peer's reading; more would only hold more memory.
  constexpr std::size_t maxWindow = 8;
  const std::size_t window = std::min({pieceCount, pool ? pool->size() + 1 : std::size_t{1}, maxWindow});
  // Two windows' pieces: window w in the first half when w is even.
  std::vector<std::string> pieces(pieceCount > window ? 2 * window : window);
  const auto piece = [&](std::size_t p) -> std::string& { return pieces[p % pieces.size()]; };
  std::atomic<bool> shortage{false};
  const auto encode = [&](std::size_t p) {
    std::string& out = piece(p);
    out.clear();
    const std::size_t first = p * perPiece;
    const std::size_t last = std::min(first + perPiece, items.size());
    try {
      for (std::size_t i = first; i < last; ++i) {
        out += i ? ',' : '[';
        append(out, items[i]);
        // Room for the piece at twice the first item's size, made once:
        // growing by doubling would touch twice the piece's size on every
        // thread, and pages reserved but not written cost nothing. A piece
        // of a window before leaves room that is most likely enough: moving
        // to a larger block each window would touch fresh pages every time.
        if (i == first) {
          const std::size_t guess = out.size() * (last - first);
          if (out.capacity() < guess) out.reserve(2 * guess);
        }
      }
      if (last == items.size()) out += ']';
    } catch (const std::bad_alloc&) {
      shortage.store(true, std::memory_order_relaxed);
    }
  };
  const auto countFrom = [&](std::size_t at) { return std::min(window, pieceCount - at); };
  bool peerGone = false;
  const auto writeWindow = [&](std::size_t at) {
    for (std::size_t p = at; p < at + countFrom(at) && !peerGone; ++p) {
      started = true;
      peerGone = !writer.write(piece(p));
    }
  };

  if (pool && window > 1) {
    pool->forEach(window, [&](std::size_t j) { encode(j); });
  } else {
    encode(0);
  }
  for (std::size_t at = 0; at < pieceCount && !peerGone; at += window) {
    if (shortage.load(std::memory_order_relaxed)) throw std::bad_alloc();
    const std::size_t next = at + window;
    if (next >= pieceCount) {
      writeWindow(at);
    } else if (pool) {
      pool->forEachAnnounced(
          [&](const platform::WorkerPool::Announce& announce) {
            announce(countFrom(next));
            writeWindow(at);
          },
          [&](std::size_t j) { encode(next + j); });
    } else {
      writeWindow(at);
      for (std::size_t j = 0; j < countFrom(next); ++j) encode(next + j);
    }
  }
}

// Writes faces as the listing's JSON array, facesPerPiece faces a piece
// (writeJsonArray).
template <class Face>
void writeFontArray(platform::ReplyWriter& writer, const std::vector<Face*>& faces, platform::WorkerPool* pool,
                    std::size_t facesPerPiece, bool& started) {
  writeJsonArray(writer, faces, pool, facesPerPiece, started,
                 [](std::string& out, const Face* face) { appendFontJson(out, *face); });
}

// For a FaceList, which does not convert to a span by deduction.
inline void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces, platform::WorkerPool* pool = nullptr) {
  resolveStyleClashes<fontinfo::FontInfoBk>(faces, pool);
}

}  // namespace service
