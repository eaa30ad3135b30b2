// The reading of If-None-Match. Any value gets an answer; a value that
// names the tag holds it, unless it is "*"; a list built of chosen entity
// tags, with blanks, empty elements and weak marks as chosen, names the tag
// exactly when one of its tags is the tag.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/validator.hpp"

namespace {

const std::string tag = "\"0123456789abcdef0123456789abcdef\"";

[[noreturn]] void fail(const char* what, const std::string& value) {
  std::fprintf(stderr, "if-none-match fuzzer: %s: [%s]\n", what, value.c_str());
  std::abort();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string blanks(FuzzedDataProvider& in) {
  std::string out;
  for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) out += in.ConsumeBool() ? ' ' : '\t';
  return out;
}

// An opaque tag of chosen bytes, each one a tag may hold (etagc).
std::string opaque(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(40);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == '"' || byte == 0x7f) c = 'x';
  }
  return "\"" + text + "\"";
}

void checkBuiltList(FuzzedDataProvider& in) {
  std::string value = blanks(in);
  bool named = false;
  for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) {
    for (int empty = in.ConsumeIntegralInRange<int>(0, 2); empty > 0; --empty) value += "," + blanks(in);
    const std::string element = in.ConsumeBool() ? tag : opaque(in);
    named = named || element == tag;
    value += (in.ConsumeBool() ? "W/" : "") + element + blanks(in) + (n > 1 ? "," : "") + blanks(in);
  }
  if (in.ConsumeBool()) value += "," + blanks(in);
  if (service::namesTag(value, tag) != named) fail(named ? "missed the tag in" : "found the tag in", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole(reinterpret_cast<const char*>(data), size);
  if (service::namesTag(whole, tag) && trimmed(whole) != "*" && whole.find(tag) == std::string::npos)
    fail("named a tag it does not hold", whole);
  FuzzedDataProvider in(data, size);
  checkBuiltList(in);
  return 0;
}
