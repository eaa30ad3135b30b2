#pragma once

#include "platform/http.hpp"
#include "service/settings.hpp"

namespace service {

// Route handlers. Each checks the request's signature first.
void getVersion(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getFontfile(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void listFaces(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getFontPreview(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getStamp(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);

// The route table of the service; settings must outlive it.
[[nodiscard]] platform::Router makeRoutes(const Settings& settings);

}  // namespace service
