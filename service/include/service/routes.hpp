#pragma once

#include <cstddef>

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

// The pairing routes, unsigned: the service's own pages and what they post.
// Each answers only a peer of the service's own user, at a Host of a
// loopback name and the connection's port; the posts only from the pages'
// own origin with a token one of them was served with.
inline constexpr std::size_t PairBodyLimit = 4096;
void getPairPage(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getPairSites(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairGrant(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairDeny(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairRemove(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
// Whether the request's own Origin is paired; readable from any origin.
void getPairStatus(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);

// The route table of the service; settings must outlive it.
[[nodiscard]] platform::Router makeRoutes(const Settings& settings);

}  // namespace service
