// The user at the other end of a loopback connection, told by the kernel for
// connections made here, by a child of another user, and for 4-tuples that
// are no connection.

#include "platform/peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/unique_fd.hpp"

namespace {

using platform::Endpoints;
using platform::UniqueFd;

// The uid a user namespace gives to every user it does not map, and the
// unprivileged user of Debian's base system.
constexpr std::uint32_t OverflowUid = 65534;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in nameOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0) throw std::runtime_error("cannot name a socket's end");
  return address;
}

UniqueFd listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(0);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0)
    throw std::runtime_error("cannot listen");
  return fd;
}

std::uint16_t portOf(int fd) { return ntohs(nameOf(fd, false).sin_port); }

UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect");
  return fd;
}

UniqueFd acceptFrom(int listening) {
  UniqueFd fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot accept");
  return fd;
}

// The two ends of an accepted connection, as the server side sees them.
Endpoints endpointsOf(int accepted) {
  const auto local = nameOf(accepted, false);
  const auto remote = nameOf(accepted, true);
  return {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(remote.sin_addr.s_addr),
          ntohs(remote.sin_port)};
}

TEST(PeerUser, AConnectionOfThisProcessIsItsUsers) {
  const auto listening = listener();
  const auto client = connectTo(portOf(listening.get()));
  const auto accepted = acceptFrom(listening.get());
  const auto user = platform::PeerUser(endpointsOf(accepted.get()));
  ASSERT_FALSE(user.err) << user.err.text;
  EXPECT_EQ(user.value, ::getuid());
}

// The child connects as the other user and keeps its socket open until the
// parent has looked, which it says by closing the pipe.
TEST(PeerUser, AChildOfAnotherUserIsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another user";
  const auto listening = listener();
  const auto port = portOf(listening.get());
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd done(pipeEnds[0]);
  UniqueFd say(pipeEnds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    say.reset();
    if (::setgid(OverflowUid) != 0 || ::setuid(OverflowUid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    char byte;
    (void)::read(done.get(), &byte, 1);
    ::_exit(0);
  }
  done.reset();
  const auto accepted = acceptFrom(listening.get());
  const auto user = platform::PeerUser(endpointsOf(accepted.get()));
  say.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_FALSE(user.err) << user.err.text;
  EXPECT_EQ(user.value, OverflowUid);
}

TEST(PeerUser, WhatIsNoPeersSocketIsAnError) {
  const auto listening = listener();
  const auto port = portOf(listening.get());
  auto client = connectTo(port);
  const auto accepted = acceptFrom(listening.get());
  const auto live = endpointsOf(accepted.get());
  // A port that nothing holds: bound once, then let go.
  const std::uint16_t freePort = portOf(listener().get());

  auto noSuchPort = live;
  noSuchPort.remotePort = freePort;
  // The kernel's lookup falls back to a listener on the remote end, which is
  // no connection's peer.
  Endpoints listenerAsPeer{live.localAddress, freePort, live.localAddress, port};
  auto otherLocalPort = live;
  otherLocalPort.localPort = freePort;

  const struct {
    const char* name;
    Endpoints connection;
  } cases[] = {
      {"no socket at the remote port", noSuchPort},
      {"a listener at the remote end", listenerAsPeer},
      {"the peer's socket, but for another local port", otherLocalPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user = platform::PeerUser(c.connection);
    EXPECT_EQ(user.err.text, platform::NoPeerSocket) << "found uid " << user.value;
  }

  // Once the peer has closed its socket, no process owns it.
  client.reset();
  const auto closed = platform::PeerUser(live);
  EXPECT_EQ(closed.err.text, platform::NoPeerSocket) << "found uid " << closed.value;
}

// Each lookup opens and closes a netlink socket of its own.
TEST(PeerUser, LookupsLeaveNoDescriptorOpen) {
  const auto listening = listener();
  const auto client = connectTo(portOf(listening.get()));
  const auto accepted = acceptFrom(listening.get());
  const auto connection = endpointsOf(accepted.get());
  // A descriptor left open would take the lowest free number.
  const auto lowestFree = [] { return UniqueFd(::dup(0)).get(); };
  const int before = lowestFree();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(platform::PeerUser(connection).err);
  auto noSuch = connection;
  noSuch.remotePort = 1;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(platform::PeerUser(noSuch).err);
  EXPECT_EQ(lowestFree(), before);
}

}  // namespace
