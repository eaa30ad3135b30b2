#include <string>

#include "platform/json.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

void getVersion(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);
  std::string body;
  platform::AppendJsonString(body, version);
  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.write(body);
}

}  // namespace service
