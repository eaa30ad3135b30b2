#include "service/reply.hpp"

#include <string>

namespace service {

const platform::Headers& crossOriginHeaders() {
  static const platform::Headers headers = [] {
    platform::Headers set;
    set.set("Access-Control-Allow-Origin", "*");
    // The uneven spacing is what clients have always been sent.
    set.set("Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
    set.set("Access-Control-Allow-Credentials", "true");
    set.set("Access-Control-Allow-Methods", "GET, OPTIONS");
    return set;
  }();
  return headers;
}

void setCrossOriginHeaders(platform::Headers& headers) {
  for (const auto& [name, value] : crossOriginHeaders().fields()) headers.set(name, value);
}

void errorReply(platform::ReplyWriter& writer, std::string_view text, int status) {
  setCrossOriginHeaders(writer.header());
  plainReply(writer, text, status);
}

void plainReply(platform::ReplyWriter& writer, std::string_view text, int status) {
  auto& headers = writer.header();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  writer.write(body);
}

void setJsonContentType(platform::Headers& headers) {
  headers.set("Content-Type", "application/json;charset=UTF-8");
}

}  // namespace service
