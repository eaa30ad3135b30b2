#include "service/validator.hpp"

#include "service/reply.hpp"

namespace service {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// etagc: "!", "#" to "~", and every byte of obs-text.
bool isTagChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte != 0x7f);
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

}  // namespace

std::string entityTag(std::string_view stamp) {
  std::string tag = "\"";
  tag += stamp;
  tag += '"';
  return tag;
}

bool namesTag(std::string_view ifNoneMatch, std::string_view tag) {
  std::string_view rest = ifNoneMatch;
  skipBlanks(rest);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  if (rest == "*") return true;
  bool named = false;
  for (;;) {
    // A list may hold empty elements: ", ," and a leading or trailing comma.
    while (!rest.empty() && (isBlank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return named;
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    std::size_t end = 1;
    while (end < rest.size() && isTagChar(rest[end])) ++end;
    if (end == rest.size() || rest[end] != '"') return false;
    named = named || rest.substr(0, end + 1) == tag;
    rest.remove_prefix(end + 1);
    skipBlanks(rest);
    if (!rest.empty() && rest.front() != ',') return false;
  }
}

bool answeredNotModified(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (request.ifNoneMatch.empty() || (request.method != "GET" && request.method != "HEAD")) return false;
  const auto stamp = currentStamp(settings);
  if (stamp.err) {
    errorReply(writer, stamp.err.text);
    return true;
  }
  const std::string tag = entityTag(stamp.value);
  if (!namesTag(request.ifNoneMatch, tag)) return false;
  setCrossOriginHeaders(writer.header());
  setValidatorHeaders(writer.header(), tag);
  writer.writeHeader(304);
  return true;
}

void setValidatorHeaders(platform::Headers& headers, std::string_view tag) {
  headers.set("ETag", std::string(tag));
  headers.set("Cache-Control", "no-store");
  headers.set("Access-Control-Expose-Headers", "ETag");
}

}  // namespace service
