#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "otherlib/otherlib.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/http_server.hpp"
#include "platform/process.hpp"
#include "platform/worker_pool.hpp"
#include "service/pair_tokens.hpp"
#include "service/pairings.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"
#include "service/stamp_keeper.hpp"

namespace {

constexpr int exitConfig = 78;  // EX_CONFIG

// The product's limits; the fixture bundle's build shortens the time limits
// so that the tests that wait for them end soon.
platform::ConnectionLimits connectionLimits() {
  platform::ConnectionLimits limits;
#ifdef FONTBRIDGE_HEAD_TIMEOUT_MS
  limits.headTimeout = std::chrono::milliseconds(FONTBRIDGE_HEAD_TIMEOUT_MS);
#endif
#ifdef FONTBRIDGE_IDLE_TIMEOUT_MS
  limits.idleTimeout = std::chrono::milliseconds(FONTBRIDGE_IDLE_TIMEOUT_MS);
#endif
#ifdef FONTBRIDGE_WRITE_TIMEOUT_MS
  limits.writeTimeout = std::chrono::milliseconds(FONTBRIDGE_WRITE_TIMEOUT_MS);
#endif
  return limits;
}

// Where this build keeps the pairings: the user's file, or, for a build
// whose every copy of the bundle must pair on its own (the tests'), a file
// inside the bundle.
platform::Result<std::string> pairingsFile() {
#ifdef FONTBRIDGE_STATE_IN_BUNDLE
  return service::bundlePairingsPath();
#else
  return service::pairingsPath();
#endif
}

// Where this build takes the signing key from: the bundle's file, or, for
// a bundle shared by every user of a machine, the user's own, made at the
// first start.
platform::Result<std::string> signingKeyFile() {
#ifdef FONTBRIDGE_USER_KEY
  auto path = service::userSigningKeyPath();
  if (path.err) return path;
  const auto created = service::createSigningKey(path.value);
  if (created.err) return {{}, created.err};
  if (created.value)
    std::fprintf(stderr, "fontbridge: created the signing key %s (mode 0600; clients need the same value)\n",
                 path.value.c_str());
  return path;
#else
  return service::signingKeyPath();
#endif
}

// The fixture bundle alone may be told a watch limit, so that the tests
// can see the keeper fall back to walking; the product never reads it.
service::StampKeeper::Options keeperOptions() {
  service::StampKeeper::Options options;
#ifdef FONTBRIDGE_WATCH_LIMIT_FROM_ENV
  if (const char* limit = std::getenv("FONTBRIDGE_MAX_WATCHES")) {
    char* end = nullptr;
    const unsigned long long most = std::strtoull(limit, &end, 10);
    if (end != limit && *end == '\0') options.maxWatches = static_cast<std::size_t>(most);
  }
#endif
  return options;
}

}  // namespace

int main(int, char* argv[]) {
  platform::RestartWithSmallThreadCaches(argv);
  platform::BoundFreeMemory();
  // A client that goes away mid-reply must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  service::Settings settings;
  {
    auto keyPath = signingKeyFile();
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

  // Without the file's place, pairing is refused and the signing key alone
  // signs. The file is read once now, so that a fault in it is said at start.
  std::unique_ptr<service::Pairings> pairings;
  service::PairTokens tokens;
  settings.tokens = &tokens;
  if (auto path = pairingsFile(); path.err) {
    settings.pairingRefused = "Pairing is not available: " + path.err.text;
    std::fprintf(stderr, "fontbridge: %s\n", settings.pairingRefused.c_str());
  } else {
    pairings = std::make_unique<service::Pairings>(std::move(path.value));
    (void)pairings->state();
    settings.pairings = pairings.get();
  }

  // Every connection holds a descriptor; the connection cap, which keeps a
  // reserve of them for requests, is set from the limit raised here.
  if (const auto raised = platform::RaiseDescriptorLimit(); raised.err)
    std::fprintf(stderr, "fontbridge: %s\n", raised.err.text.c_str());

  // Sized to the processors this process may run on (the caller of each
  // batch takes part, hence one fewer): reading font files is CPU bound.
  platform::WorkerPool pool(platform::UsableProcessors() - 1);
  settings.pool = &pool;
  service::StampKeeper stamps(&pool, keeperOptions());
  settings.stamps = &stamps;

  const platform::Router router = service::makeRoutes(settings);
  const platform::ConnectionLimits limits = connectionLimits();
  for (const int port : service::portList) {
    auto probe = otherlib::CheckFreeIpPort(service::ip, port);
    if (probe.err) continue;
    // Serving returns only when it fails; the next port is tried then.
    (void)platform::Serve(probe.value, router, limits);
  }
  return 0;
}
