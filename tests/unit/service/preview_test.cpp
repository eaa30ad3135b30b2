#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/preview.hpp"

namespace {

using namespace std::string_view_literals;

TEST(ParsePreviewQuery, ReadsIndexInstanceAndText) {
  static const struct {
    std::string_view name;
    std::string_view query;
    std::uint64_t index;
    std::optional<std::uint32_t> instance;
    std::vector<std::uint32_t> codePoints;
  } cases[] = {
      {"text alone: face 0, no instance", "text=ab", 0, std::nullopt, {0x61, 0x62}},
      {"empty index and instance are absent", "index=&instance=&text=a", 0, std::nullopt, {0x61}},
      {"both given", "index=2&instance=0&text=a", 2, 0, {0x61}},
      {"leading zeros", "index=007&instance=010&text=a", 7, 10, {0x61}},
      {"past 64 bits reads as the largest", "index=99999999999999999999999&text=a", UINT64_MAX, std::nullopt, {0x61}},
      {"past 32 bits reads as the largest instance", "instance=4294967296&text=a", 0, UINT32_MAX, {0x61}},
      {"text percent-encoded, plus a blank", "text=%C3%A9+e", 0, std::nullopt, {0x20, 0x65, 0xE9, 0x301}},
      {"a blank alone is text", "text=+", 0, std::nullopt, {0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = service::ParsePreviewQuery(c.query);
    ASSERT_FALSE(parsed.err) << parsed.err.text;
    EXPECT_EQ(parsed.value.Index, c.index);
    EXPECT_EQ(parsed.value.Instance, c.instance);
    EXPECT_EQ(parsed.value.CodePoints, c.codePoints);
  }
}

TEST(ParsePreviewQuery, NamesEachFault) {
  const std::string longest = "text=" + std::string(service::MaxPreviewCodePoints, 'a');
  const std::string tooLong = "text=" + std::string(service::MaxPreviewCodePoints + 1, 'a');
  // Four bytes each: the limit counts code points, not bytes.
  std::string wide = "text=";
  for (std::size_t i = 0; i < service::MaxPreviewCodePoints; ++i) wide += "%F0%9F%98%80";
  EXPECT_FALSE(service::ParsePreviewQuery(longest).err);
  EXPECT_FALSE(service::ParsePreviewQuery(wide).err);

  static const struct {
    std::string_view name;
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"index with a sign", "index=+1&text=a", "index is not a decimal number"},
      {"index negative", "index=-1&text=a", "index is not a decimal number"},
      {"index with a blank", "index=1+&text=a", "index is not a decimal number"},
      {"index in hexadecimal", "index=0x1&text=a", "index is not a decimal number"},
      {"instance with a fraction", "instance=1.0&text=a", "instance is not a decimal number"},
      {"instance in words", "instance=Bold&text=a", "instance is not a decimal number"},
      {"no text", "index=0", "text is missing"},
      {"text that does not decode", "text=%zz", "text is not valid percent-encoded UTF-8"},
      {"text ending in half an escape", "index=0&text=a%2", "text is not valid percent-encoded UTF-8"},
      {"a text key that does not decode", "te%zzxt=a", "text is missing"},
      {"text empty", "text=", "text is empty"},
      {"text without equals sign", "text", "text is empty"},
      {"text cut short", "text=a%C3", "text is not UTF-8"},
      {"text with a surrogate", "text=%ED%A0%80", "text is not UTF-8"},
      {"text with an overlong form", "text=%C0%AF", "text is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::ParsePreviewQuery(c.query).err.text, c.error);
  }
  EXPECT_EQ(service::ParsePreviewQuery(tooLong).err.text, "text is too long: 1001 code points, at most 1000");
}

TEST(PreviewContentType, FollowsTheOutlines) {
  static const struct {
    std::string_view font;
    std::string_view type;
  } cases[] = {
      {"OTTO\0\x0b"sv, "font/otf"},
      {"\0\x01\0\0\0\x0b"sv, "font/ttf"},
      {"true"sv, "font/ttf"},
      {"OTT"sv, "font/ttf"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::PreviewContentType(c.font), c.type);
}

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Waits, with a deadline as the only clock, until memory has count asks
// waiting.
bool waitForAsks(const service::PreviewMemory& memory, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (memory.waiting() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Two previews that each read 40 MiB and then cut with 25 MiB more, in
// 100 MiB with 30 MiB of room to cut: the second starts only once the first
// is done, since had both read, neither could cut until the other gave up.
TEST(PreviewMemory, APreviewStartsOnlyWithRoomToCut) {
  service::PreviewMemory memory(100 * MiB, 30 * MiB, std::chrono::seconds(20));
  std::optional<service::PreviewReservation> first(std::in_place, memory, "first");
  ASSERT_FALSE(first->grow(40 * MiB));
  platform::Error secondRead, secondCut;
  std::thread second([&] {
    service::PreviewReservation reservation(memory, "second");
    secondRead = reservation.grow(40 * MiB);
    if (!secondRead) secondCut = reservation.grow(25 * MiB);
  });
  ASSERT_TRUE(waitForAsks(memory, 1));
  EXPECT_FALSE(first->grow(25 * MiB));
  first.reset();
  second.join();
  EXPECT_FALSE(secondRead) << secondRead.text;
  EXPECT_FALSE(secondCut) << secondCut.text;
}

TEST(PreviewMemory, RefusesAPreviewPastItAtOnceAndOneThatWaitedTooLong) {
  service::PreviewMemory memory(100 * MiB, 30 * MiB, std::chrono::milliseconds(50));
  service::PreviewReservation alone(memory, "face 0 of /fonts/Alone.ttf");
  // Read, 80 MiB fit; with the room to cut beside them, they do not.
  EXPECT_EQ(alone.grow(80 * MiB).text,
            "the preview of face 0 of /fonts/Alone.ttf needs 110 MiB of memory, more than the 100 MiB that all "
            "previews may hold at once");
  ASSERT_FALSE(alone.grow(60 * MiB));
  EXPECT_EQ(alone.grow(41 * MiB).text,
            "the preview of face 0 of /fonts/Alone.ttf needs 101 MiB of memory, more than the 100 MiB that all "
            "previews may hold at once");
  // What was refused was not taken: the room left is 40 MiB.
  ASSERT_FALSE(alone.grow(40 * MiB));
  service::PreviewReservation later(memory, "face 1 of /fonts/Later.ttc");
  EXPECT_EQ(later.grow(1 * MiB).text,
            "the preview of face 1 of /fonts/Later.ttc waited 0 s for memory that other previews hold");
  EXPECT_EQ(memory.waiting(), 0u);
}

TEST(PreviewMemory, GivesBackWhatEachPreviewHeld) {
  service::PreviewMemory memory(100 * MiB, 0, std::chrono::milliseconds(50));
  for (int round = 0; round < 3; ++round) {
    service::PreviewReservation reservation(memory, "face");
    ASSERT_FALSE(reservation.grow(70 * MiB));
    ASSERT_FALSE(reservation.grow(30 * MiB));
  }
  service::PreviewReservation whole(memory, "face");
  EXPECT_FALSE(whole.grow(100 * MiB));
}

}  // namespace
