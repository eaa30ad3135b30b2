#include <csignal>
#include <cstdio>

#include "otherlib/otherlib.hpp"
#include "platform/http_server.hpp"
#include "platform/process.hpp"
#include "platform/worker_pool.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"

namespace {

constexpr int exitConfig = 78;  // EX_CONFIG

}  // namespace

int main() {
  // A client that goes away mid-reply must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  service::Settings settings;
  {
    auto keyPath = service::signingKeyPath();
    if (keyPath.err) {
      std::fprintf(stderr, "fontbridge: %s\n", keyPath.err.text.c_str());
      return exitConfig;
    }
    auto key = service::loadSigningKey(keyPath.value);
    if (key.err) {
      std::fprintf(stderr, "fontbridge: %s\n", key.err.text.c_str());
      return exitConfig;
    }
    settings.signingKey = std::move(key.value);
  }

  // Sized to the processors this process may run on (the caller of each
  // batch takes part, hence one fewer): reading font files is CPU bound.
  platform::WorkerPool pool(platform::UsableProcessors() - 1);
  settings.pool = &pool;

  const platform::Router router = service::makeRoutes(settings);
  for (const int port : service::portList) {
    auto probe = otherlib::CheckFreeIpPort(service::ip, port);
    if (probe.err) continue;
    // Serving returns only when it fails; the next port is tried then.
    (void)platform::Serve(probe.value, router);
  }
  return 0;
}
