#include "service/routes.hpp"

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
  router.setOwnReplyHeaders(crossOriginHeaders());
  return router;
}

}  // namespace service
