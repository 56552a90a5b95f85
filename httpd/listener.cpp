/*
 * Turns a configured address into a listening acceptor by one of two routes. openListener resolves
 * the address, then opens, binds and listens; adoptListener takes a descriptor that already
 * listens and resolves the address only to compare it with where that socket is bound. Both go
 * through resolveListenAddress, so they read an empty host or port alike, and both return failures
 * as values prefixed with the address. The last two functions serve the accept loop: one sets
 * options on an accepted socket, the other sorts accept errors.
 */
#include "httpd/listener.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <optional>
#include <string>

#include "base/ipaddr.h"

namespace httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

base::Result<uint16_t> lookupPort(std::string_view port) {
  if (port.empty()) return 0;
  if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after every digit, so value never exceeds 655359 and a long run of digits cannot
      // overflow. "65535" passes, "65536" fails on its last digit.
      if (value > 65535) return base::fail(std::string("invalid port"));
    }
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  // An unknown name can come back as success with a null result, hence both tests. The strings of
  // the entry live in buf, which must outlast its use.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return base::fail("lookup tcp/" + name + ": unknown port");
  }
  // The services database gives the port in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The address to bind for host; nullopt for all interfaces (dual stack).
// Resolving a name blocks; it happens once, before serving.
base::Result<std::optional<asio::ip::address>> lookupHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_unspecified()) return std::nullopt;
    return literal;
  }
  // The resolver needs a context to exist, but the synchronous resolve does not need it to run.
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return base::fail("lookup " + host + ": " + ec.message());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

// The listen address as host and port: nullopt for all interfaces, port 0
// for any free one.
struct ListenAddress {
  std::optional<asio::ip::address> host;
  uint16_t port = 0;
};

base::Result<ListenAddress> resolveListenAddress(std::string_view address) {
  const auto parts = base::splitHostPort(address);
  if (!parts) return base::fail(base::Error(parts.error().text()));
  // The port comes first, so a bad one is reported without waiting for a name lookup.
  auto port = lookupPort(parts->port);
  if (!port) return base::fail(std::move(port.error()));
  auto host = lookupHost(std::string(parts->host));
  if (!host) return base::fail(std::move(host.error()));
  return ListenAddress{*host, *port};
}

base::Status bindAndListen(tcp::acceptor& acceptor, const std::optional<asio::ip::address>& host,
                           uint16_t port) {
  boost::system::error_code ec;
  auto fail = [](std::string_view step, const boost::system::error_code& e) {
    return base::fail(std::string(step) + ": " + e.message());
  };
  tcp::endpoint endpoint;
  if (host) {
    endpoint = tcp::endpoint(*host, port);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      // Must be set before bind. The system default may restrict an IPv6 socket to IPv6, which
      // would shut out IPv4 clients; with it off they appear as IPv4-mapped addresses. A failure
      // here is reported below as "socket".
      acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      // No IPv6 on this machine: all IPv4 interfaces then.
      endpoint = tcp::endpoint(tcp::v4(), port);
      // Overwrites the error of the IPv6 attempt, so only a failure of both families is reported.
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  // Lets a restarted server bind while connections of its predecessor are still in TIME_WAIT; it
  // has to precede bind.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

}  // namespace

base::Status openListener(tcp::acceptor& acceptor, std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto resolved = resolveListenAddress(address);
  if (!resolved) return base::fail(base::Error::wrap(prefix, resolved.error()));
  if (auto opened = bindAndListen(acceptor, resolved->host, resolved->port); !opened) {
    return base::fail(base::Error::wrap(prefix, opened.error()));
  }
  return {};
}

// Until assign succeeds the descriptor stays the caller's; from then on the acceptor owns it and
// closes it, also when the address comparison fails and an error is returned.
base::Status adoptListener(tcp::acceptor& acceptor, int listeningSocket, std::string_view address) {
  const std::string prefix = "listen " + std::string(address) + ": ";
  int listening = 0;
  socklen_t length = sizeof listening;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  // SO_ACCEPTCONN is nonzero only for a socket on which listen was called. The family test then
  // turns away listening Unix sockets.
  if (getsockopt(listeningSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
      listening == 0 ||
      getsockname(listeningSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return base::fail(prefix + "der Socket von systemd ist kein TCP-Socket, der hört");
  }
  const tcp protocol = local.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  boost::system::error_code ec;
  acceptor.assign(protocol, listeningSocket, ec);
  if (ec) return base::fail(prefix + "assign: " + ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return base::fail(prefix + "getsockname: " + ec.message());

  auto wanted = resolveListenAddress(address);
  if (!wanted) return base::fail(base::Error::wrap(prefix, wanted.error()));
  const bool samePort = wanted->port == 0 || wanted->port == bound.port();
  const bool sameHost =
      wanted->host ? *wanted->host == bound.address() : bound.address().is_unspecified();
  if (samePort && sameHost) return {};
  return base::fail(prefix + "der Socket von systemd ist an " +
                    base::joinHostPort(bound.address().to_string(), std::to_string(bound.port())) +
                    " gebunden; ListenStream= in tarvik-viewer.socket und listen müssen "
                    "dieselbe Adresse nennen");
}

void tuneConnection(tcp::socket& socket) {
  // Errors of these options are not passed on; the connection is served with whatever took effect.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  // The first probe goes out after 15 s of silence and unanswered ones repeat every 15 s; how many
  // may fail before the connection drops is left to the system setting.
  const int seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool isPassingAcceptError(const boost::system::error_code& ec) {
  int code = ec.value();
  // Error numbers mean something only within their category, so that is compared first. EMFILE is
  // the process's descriptor limit, ENFILE the whole system's.
  return ec.category() == boost::system::system_category() &&
         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

}  // namespace httpd
