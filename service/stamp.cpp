// "/font/stamp": the stamp of the font directories, which changes whenever
// what the listing routes read may have; the ETag of their replies.
#include <string>

#include "gather/stamp.hpp"
#include "platform/json.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

void getStamp(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);
  const auto stamp = findfont::Stamp(version);
  if (stamp.err) return errorReply(writer, stamp.err.text);
  std::string body;
  platform::AppendJsonString(body, stamp.value);
  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.header().set("Cache-Control", "no-store");
  writer.write(body);
}

}  // namespace service
