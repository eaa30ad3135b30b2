#include "service/routes.hpp"

#include <memory>

#include "service/reply.hpp"

namespace service {

platform::Router makeRoutes(const Settings& settings) {
  platform::Router router;
  const auto bind = [&settings](auto handler) {
    return [&settings, handler](platform::ReplyWriter& writer, const platform::Request& request) {
      handler(writer, request, settings);
    };
  };
  router.handle("/font/list", bind(listFontInfo));
  router.handle("/font/file", bind(getFontfile));
  router.handle("/font/version", bind(getVersion));
  router.handle("/font/faces", bind(listFaces));
  router.handle("/font/preview", bind(getFontPreview));
  router.handle("/font/stamp", bind(getStamp));
  // The count of open streams belongs to this table, and lives as long as
  // any copy of its handler.
  router.handle("/font/events",
                [&settings, streams = std::make_shared<EventStreams>()](platform::ReplyWriter& writer,
                                                                        const platform::Request& request) {
                  streamEvents(writer, request, settings, *streams);
                });

  constexpr platform::RouteNeeds page{.peerUser = true};
  constexpr platform::RouteNeeds form{.bodyLimit = PairBodyLimit, .peerUser = true};
  router.handle("/pair", bind(getPairPage), page);
  router.handle("/pair/sites", bind(getPairSites), page);
  router.handle("/pair/status", bind(getPairStatus), page);
  router.handle("/pair/grant", bind(postPairGrant), form);
  router.handle("/pair/deny", bind(postPairDeny), form);
  router.handle("/pair/remove", bind(postPairRemove), form);
  router.setOwnReplyHeaders(crossOriginHeaders());
  return router;
}

}  // namespace service
