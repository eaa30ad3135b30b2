// The peer's user from the kernel's socket diagnostics (sock_diag(7)): one
// exact lookup of the peer's own socket, whose local end is the
// connection's remote one.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/peer.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

namespace {

// One reply holds one socket's record and a few attributes; a longer
// datagram is cut, and so refused.
constexpr std::size_t ReplyRoom = 8192;
// The kernel answers at once; this only bounds a wait that never ends.
constexpr int ReplyWaitMillis = 1000;

Error failure(const char* what, int err) { return Error{std::string(what) + ": " + std::strerror(err)}; }

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Query queryFor(const Endpoints& connection) {
  Query q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP: the one socket of this 4-tuple, or ENOENT.
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.header.nlmsg_seq = 1;
  q.request.sdiag_family = AF_INET;
  q.request.sdiag_protocol = IPPROTO_TCP;
  q.request.idiag_states = ~0u;
  q.request.id.idiag_sport = htons(connection.remotePort);
  q.request.id.idiag_dport = htons(connection.localPort);
  q.request.id.idiag_src[0] = htonl(connection.remoteAddress);
  q.request.id.idiag_dst[0] = htonl(connection.localAddress);
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

// The lookup also finds a listener on the peer's address and port when no
// connection has that 4-tuple: only the same 4-tuple is the peer's socket.
bool sameFourTuple(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport && a.idiag_src[0] == b.idiag_src[0] &&
         a.idiag_dst[0] == b.idiag_dst[0];
}

Result<std::uint32_t> readReply(int fd, const Query& query) {
  pollfd readable{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&readable, 1, ReplyWaitMillis)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return {0, failure("sock_diag wait", errno)};
  if (ready == 0) return {0, Error{"sock_diag: no reply from the kernel"}};

  alignas(nlmsghdr) std::array<char, ReplyRoom> reply;
  sockaddr_nl from{};
  socklen_t fromSize = sizeof from;
  const ssize_t n = ::recvfrom(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromSize);
  if (n < 0) return {0, failure("sock_diag receive", errno)};
  if (static_cast<std::size_t>(n) > reply.size()) return {0, Error{"sock_diag: reply too long"}};
  if (from.nl_pid != 0) return {0, Error{"sock_diag: reply not from the kernel"}};

  // NLMSG_OK and NLMSG_NEXT, without their C casts.
  const auto size = static_cast<std::size_t>(n);
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data() + at);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - at)
      return {0, Error{"sock_diag: malformed reply"}};
    at += NLMSG_ALIGN(message->nlmsg_len);
    const char* payload = reinterpret_cast<const char*>(message) + NLMSG_HDRLEN;
    if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {0, Error{"sock_diag: short error reply"}};
      const auto* error = reinterpret_cast<const nlmsgerr*>(payload);
      if (error->error == -ENOENT) return {0, Error{NoPeerSocket}};
      return {0, failure("sock_diag", -error->error)};
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {0, Error{"sock_diag: short reply"}};
    const auto* socket = reinterpret_cast<const inet_diag_msg*>(payload);
    if (socket->idiag_family != AF_INET || !sameFourTuple(socket->id, query.request.id))
      return {0, Error{NoPeerSocket}};
    // A socket no process holds any longer (closed, or in TIME_WAIT, whose
    // record the kernel gives as root's) has no owner to tell.
    if (socket->idiag_inode == 0) return {0, Error{NoPeerSocket}};
    // The uid as the user namespace of this process sees it: under systemd's
    // PrivateUsers=yes every other user's is the overflow uid (65534), so a
    // comparison with geteuid() still tells this user from every other.
    return {socket->idiag_uid, {}};
  }
  return {0, Error{"sock_diag: no answer in the reply"}};
}

}  // namespace

Result<std::uint32_t> PeerUser(const Endpoints& connection) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {0, failure("sock_diag socket", errno)};
  const Query query = queryFor(connection);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  while ((sent = ::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
                          sizeof kernel)) < 0 &&
         errno == EINTR) {
  }
  if (sent < 0) return {0, failure("sock_diag send", errno)};
  return readReply(fd.get(), query);
}

}  // namespace platform
