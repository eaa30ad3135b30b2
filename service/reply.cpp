#include "service/reply.hpp"

#include <string>

namespace service {

void errorReply(platform::ReplyWriter& writer, std::string_view text, int status) {
  auto& headers = writer.header();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  writer.write(body);
}

void setCrossOriginHeaders(platform::Headers& headers) {
  headers.set("Access-Control-Allow-Origin", "*");
  // The uneven spacing is what clients have always been sent.
  headers.set("Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token");
  headers.set("Access-Control-Allow-Credentials", "true");
  headers.set("Access-Control-Allow-Methods", "GET, OPTIONS");
}

void setJsonContentType(platform::Headers& headers) {
  headers.set("Content-Type", "application/json;charset=UTF-8");
}

}  // namespace service
