/*
 * Opens the connection for one hop: directly, through an HTTP proxy or through a SOCKS5 proxy,
 * with TLS on top for https targets. dial runs the steps in order: TCP connect to the proxy or the
 * target, then the tunnel if one is needed, then the handshake. Each step is a coroutine that
 * returns an error with its text, and the first failure ends the dial. All steps share one
 * Connection, whose read buffer has to be empty after a tunnel is set up, and one Deadline, whose
 * slot cancels whatever is being awaited.
 */
#include "tarvik/dial.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/base64.h"
#include "base/ipaddr.h"
#include "base/text.h"
#include "tarvik/answer_parser.h"
#include "tarvik/tls.h"

namespace tarvik {

namespace asio = boost::asio;

namespace {

using tcp = asio::ip::tcp;

std::optional<uint16_t> portNumber(std::string_view port) {
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text has to be a number from 1 to 65535: "80a" stops early, "65536" is out of range
  // for the type, and an empty string has no digits.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0) return std::nullopt;
  return number;
}

// Why a step was not begun: the exchange was cancelled meanwhile (the
// error is then explained from the deadline).
std::string cancelledText() {
  return asio::error::make_error_code(asio::error::operation_aborted).message();
}

// The addresses of host: the address itself when host is one, the loopback
// addresses for a localhost name, else what the resolver finds (on its own
// thread).
runtime::Task<base::Result<tcp::resolver::results_type>> resolve(asio::io_context& loop,
                                                                 const std::string& host,
                                                                 const std::string& port,
                                                                 Deadline& deadline) {
  // Checked before anything is looked up, so all three ways below can rely on a usable port.
  const auto number = portNumber(port);
  if (!number) co_return base::fail("ungültiger Port " + base::quote(port));
  boost::system::error_code notAddress;
  const auto address = asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, *number), host, port);
  }
  if (namesLoopback(host)) {
    // IPv4 comes first: a direct connect tries it before IPv6, and socksConnect, which takes the
    // first entry only, asks for 127.0.0.1.
    const std::array<tcp::endpoint, 2> loopback{
        tcp::endpoint(asio::ip::address_v4::loopback(), *number),
        tcp::endpoint(asio::ip::address_v6::loopback(), *number)};
    co_return tcp::resolver::results_type::create(loopback.begin(), loopback.end(), host, port);
  }
  tcp::resolver resolver(loop);
  // The resolver takes no slot: cancelling it ends the wait.
  auto slot = deadline.slot();
  // The handler refers to the local resolver, so the slot must be cleared before this coroutine
  // returns; otherwise a later sweep would call into a destroyed object.
  slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, runtime::nothrow);
  slot.clear();
  if (ec) co_return base::fail("Name " + host + " nicht auflösbar: " + ec.message());
  co_return std::move(results);
}

runtime::Task<base::Status> connectTcp(asio::io_context& loop, Connection& connection,
                                       const std::string& host, const std::string& port,
                                       std::string_view what, Deadline& deadline) {
  auto endpoints = co_await resolve(loop, host, port, deadline);
  if (!endpoints) co_return base::fail(std::move(endpoints.error()));
  // A cancellation that came while nothing was waiting in the slot stopped no operation. Without
  // this check a connect would still begin and run until the next sweep.
  if (deadline.cancelled()) co_return base::fail(cancelledText());
  // Tries the endpoints in turn until one accepts. When all fail, ec comes from the last one
  // tried, so that one decides whether the error counts as Refused.
  auto [ec, endpoint] =
      co_await asio::async_connect(connection.socket(), *endpoints,
                                   asio::bind_cancellation_slot(deadline.slot(), runtime::nothrow));
  if (ec) {
    const auto kind =
        ec == asio::error::connection_refused ? base::ErrorKind::Refused : base::ErrorKind::Other;
    co_return base::fail(kind, "Verbindung zu " + std::string(what) +
                                   base::joinHostPort(host, port) +
                                   " fehlgeschlagen: " + ec.message());
  }
  connection.connected();
  co_return base::Status{};
}

// Reads until at least n bytes are buffered.
runtime::Task<base::Status> readAtLeast(Connection& connection, size_t n, std::string_view what,
                                        asio::cancellation_slot slot) {
  // Bytes that are already buffered count, and more than n may arrive. Nothing is consumed here;
  // the caller takes what it has read.
  while (connection.buffered().size() < n) {
    if (auto ec = co_await connection.readMore(slot)) {
      co_return base::fail(std::string(what) + ": " + ec.message());
    }
  }
  co_return base::Status{};
}

// Asks an HTTP proxy for a tunnel to the target; target.proxy must be set. On success the buffer
// is empty and the next bytes written go to the target.
runtime::Task<base::Status> connectTunnel(Connection& connection, const HopTarget& target,
                                          asio::cancellation_slot slot) {
  const std::string authority = target.authority();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (target.proxy->credentials) {
    const auto& [user, password] = *target.proxy->credentials;
    request += "Proxy-Authorization: " + basicAuthorization(user, password) + "\r\n";
  }
  request += "\r\n";
  if (auto ec = co_await connection.write(request, slot)) {
    co_return base::fail("CONNECT über den Proxy: " + ec.message());
  }
  // The answer to CONNECT has no body, whatever its header says.
  AnswerParser parser(/*headRequest=*/true);
  // The header may arrive in several pieces; each pass gives the parser what is buffered and drops
  // only the bytes it used, so anything after the header stays visible to the check below.
  while (!parser.headerDone()) {
    if (auto ec = co_await connection.readMore(slot)) {
      co_return base::fail("CONNECT über den Proxy: " + ec.message());
    }
    auto used = parser.put(connection.buffered());
    if (!used) co_return base::fail("CONNECT über den Proxy: " + used.error().text());
    connection.consume(*used);
  }
  if (parser.status() < 200 || parser.status() > 299) {
    co_return base::fail(base::ErrorKind::Refused, "Proxy verweigert den Tunnel zu " + authority +
                                                       ": HTTP " + std::to_string(parser.status()));
  }
  // In TLS the client speaks first, so bytes that arrive before the handshake cannot belong to it.
  if (!connection.buffered().empty())
    co_return base::fail("Proxy sendet unerwartete Daten nach CONNECT");
  co_return base::Status{};
}

// Texts for the reply codes of RFC 1928; a code outside 1 to 8 is shown as its number.
std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "allgemeiner Fehler";
    case 2:
      return "Verbindung nicht erlaubt";
    case 3:
      return "Netz nicht erreichbar";
    case 4:
      return "Host nicht erreichbar";
    case 5:
      return "Verbindung abgelehnt";
    case 6:
      return "TTL abgelaufen";
    case 7:
      return "Befehl nicht unterstützt";
    case 8:
      return "Adresstyp nicht unterstützt";
    default:
      return "Code " + std::to_string(code);
  }
}

// RFC 1928 CONNECT, with RFC 1929 user and password when the proxy URL
// names them. The target's name is resolved here, as socks5:// asks.
runtime::Task<base::Status> socksConnect(asio::io_context& loop, Connection& connection,
                                         const HopTarget& target, Deadline& deadline) {
  auto addresses = co_await resolve(loop, target.host, target.port, deadline);
  if (!addresses) co_return base::fail(std::move(addresses.error()));
  // Only the first address is asked for; if the proxy cannot reach it, the others are not tried. A
  // successful resolve yields at least one entry, so begin() is valid.
  const tcp::endpoint endpoint = addresses->begin()->endpoint();

  const auto slot = deadline.slot();
  const auto& credentials = target.proxy->credentials;
  // Version, number of methods, then the methods: 0 for no login and, with credentials, also 2 for
  // user and password. The explicit lengths are needed because the zero byte would end a plain
  // literal.
  std::string greeting =
      credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = co_await connection.write(greeting, slot))
    co_return base::fail("SOCKS5: " + ec.message());
  if (auto read = co_await readAtLeast(connection, 2, "SOCKS5", slot); !read) co_return read;
  const std::string_view choice = connection.buffered();
  if (choice[0] != 0x05) co_return base::fail("SOCKS5: keine SOCKS5-Antwort vom Proxy");
  // Copied out before consume, as choice is only a view of the connection's buffer.
  const auto method = static_cast<uint8_t>(choice[1]);
  connection.consume(2);
  // A proxy that is offered both methods may choose 0; the login is then skipped and the request
  // follows at once. Method 2 without credentials falls through to the error, as does any other
  // method.
  if (method == 0x02 && credentials) {
    // Each length travels in a single byte, so 256 would be sent as 0 and the proxy would misread
    // everything after it.
    if (credentials->first.size() > 255 || credentials->second.size() > 255) {
      co_return base::fail("SOCKS5: Benutzer oder Kennwort länger als 255 Bytes");
    }
    // Version 1, then user and password, each after its length: "ab" and "xyz" give 01 02 61 62 03
    // 78 79 7A.
    std::string login = "\x01";
    login += static_cast<char>(credentials->first.size());
    login += credentials->first;
    login += static_cast<char>(credentials->second.size());
    login += credentials->second;
    if (auto ec = co_await connection.write(login, slot))
      co_return base::fail("SOCKS5: " + ec.message());
    if (auto read = co_await readAtLeast(connection, 2, "SOCKS5", slot); !read) co_return read;
    const bool accepted = connection.buffered()[1] == 0x00;
    connection.consume(2);
    if (!accepted)
      co_return base::fail(base::ErrorKind::Refused,
                           "SOCKS5: Proxy lehnt Benutzer und Kennwort ab");
  } else if (method != 0x00) {
    co_return base::fail("SOCKS5: Proxy verlangt ein nicht unterstütztes Anmeldeverfahren");
  }

  // Version 5, command 1 (CONNECT) and a reserved zero; the address type, the address and the port
  // follow.
  std::string request("\x05\x01\x00", 3);
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    request += '\x01';
    const auto bytes = address.to_v4().to_bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    request += '\x04';
    const auto bytes = address.to_v6().to_bytes();
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  request += static_cast<char>(endpoint.port() >> 8);
  request += static_cast<char>(endpoint.port() & 0xFF);
  if (auto ec = co_await connection.write(request, slot))
    co_return base::fail("SOCKS5: " + ec.message());
  // VER REP RSV ATYP, then the bound address and port.
  if (auto read = co_await readAtLeast(connection, 5, "SOCKS5", slot); !read) co_return read;
  const std::string_view reply = connection.buffered();
  if (reply[0] != 0x05) co_return base::fail("SOCKS5: keine SOCKS5-Antwort vom Proxy");
  // Looked at before the length is worked out, so a refusal is reported without waiting for the
  // rest of the reply.
  if (reply[1] != 0x00) {
    co_return base::fail(base::ErrorKind::Refused,
                         "SOCKS5: Proxy kann " + target.authority() +
                             " nicht erreichen: " + socksReplyText(static_cast<uint8_t>(reply[1])));
  }
  // Length of the whole reply: 10 bytes for IPv4, 22 for IPv6, and for a name 7 plus its length.
  // The name's length is the fifth byte, which is why five bytes were read first; no valid form is
  // shorter than that with a name of any length.
  size_t length = 0;
  switch (reply[3]) {
    case 0x01:
      length = 4 + 4 + 2;
      break;
    case 0x04:
      length = 4 + 16 + 2;
      break;
    case 0x03:
      // The cast matters for names of 128 bytes and more, whose length would be negative in a
      // signed char.
      length = 4 + 1 + static_cast<uint8_t>(reply[4]) + 2;
      break;
    default:
      co_return base::fail("SOCKS5: unbekannter Adresstyp in der Antwort");
  }
  // May refill the buffer, so the view in reply is not used after this point.
  if (auto read = co_await readAtLeast(connection, length, "SOCKS5", slot); !read) co_return read;
  connection.consume(length);
  if (!connection.buffered().empty()) co_return base::fail("SOCKS5: unerwartete Daten vom Proxy");
  co_return base::Status{};
}

}  // namespace

// Decides by name alone, without a lookup. "localhost", "LOCALHOST." and "app.localhost" are
// accepted; "mylocalhost", ".localhost" and "a..localhost" are not. One final dot is ignored.
bool namesLoopback(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size() ||
      !base::equalFoldASCII(host.substr(host.size() - kName.size()), kName)) {
    return false;
  }
  host.remove_suffix(kName.size());
  if (host.empty()) return true;
  // A name under localhost: at least one label before ".localhost", none empty.
  return host.size() >= 2 && host.back() == '.' && host.front() != '.' &&
         host.find("..") == std::string_view::npos;
}

// Builds the value of the header only; connectTunnel puts the header name in front of it.
std::string basicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + base::base64(std::string(user) + ":" + std::string(password));
}

std::string HopTarget::authority() const {
  return base::joinHostPort(host, port);
}

// Two targets with equal keys may share a connection, so whatever changes where the bytes go has
// to be part of the key: scheme, origin, kind of proxy, proxy login and proxy address. A host
// "dms" on port 443 behind a SOCKS5 proxy "gate" on 1080 gives "https|dms:443|socks5|gate:1080".
std::string HopTarget::poolKey() const {
  // Plain http through an HTTP proxy reaches any origin: the proxy is the key.
  std::string key = https ? "https|" : "http|";
  if (!absoluteForm()) key += authority();
  if (proxy) {
    key += proxy->kind == ProxyEndpoint::Kind::Socks5 ? "|socks5|" : "|http|";
    if (proxy->credentials)
      key += proxy->credentials->first + ":" + proxy->credentials->second + "@";
    key += base::joinHostPort(proxy->host, proxy->port);
  }
  return key;
}

// Returns a connection that is ready for the first request. loop, target, settings and deadline
// are held by reference across the waits, so the caller has to keep them alive until the task is
// done.
runtime::Task<base::Result<std::shared_ptr<Connection>>> dial(asio::io_context& loop,
                                                              const HopTarget& target,
                                                              const DialSettings& settings,
                                                              Deadline& deadline) {
  auto connection = std::make_shared<Connection>(loop, target.poolKey());
  connection->countIn(settings.openConnections);
  if (target.proxy) {
    const auto& proxy = *target.proxy;
    auto connected =
        co_await connectTcp(loop, *connection, proxy.host, proxy.port, "Proxy ", deadline);
    if (!connected) co_return base::fail(std::move(connected.error()));
    // SOCKS5 needs its tunnel for plain http too. An HTTP proxy needs one only for https; for
    // plain http the connection to the proxy is returned as it is.
    if (proxy.kind == ProxyEndpoint::Kind::Socks5) {
      auto tunnel = co_await socksConnect(loop, *connection, target, deadline);
      if (!tunnel) co_return base::fail(std::move(tunnel.error()));
    } else if (target.https) {
      auto tunnel = co_await connectTunnel(*connection, target, deadline.slot());
      if (!tunnel) co_return base::fail(std::move(tunnel.error()));
    }
  } else {
    auto connected = co_await connectTcp(loop, *connection, target.host, target.port, "", deadline);
    if (!connected) co_return base::fail(std::move(connected.error()));
  }
  if (!target.https) co_return connection;
  if (deadline.cancelled()) co_return base::fail(cancelledText());

  // Only https targets get this far, so plain http works without a TLS context.
  if (settings.tls == nullptr) co_return base::fail(base::ErrorKind::Tls, "TLS nicht verfügbar");
  // Names the target even behind a proxy: the tunnel carries the bytes through, and the handshake
  // is held with the target itself.
  const TlsPeer peer{.host = target.host,
                     .verify = settings.verify,
                     .sessions = settings.tlsSessions,
                     .origin = target.authority()};
  if (auto started = connection->startTls(*settings.tls, peer); !started) {
    co_return base::fail(std::move(started.error()));
  }
  // A limit of zero or less sets no step deadline; the handshake is then bounded by the end of the
  // whole exchange alone.
  if (settings.handshakeLimit.count() > 0) {
    deadline.stepEnds = Deadline::Clock::now() + settings.handshakeLimit;
  }
  const auto ec = co_await connection->handshake(deadline.slot());
  // Reset before the result is looked at, on success and failure alike. Left in place, it would
  // let a later sweep expire the exchange as Step long after the handshake was over.
  deadline.stepEnds.reset();
  if (ec) {
    co_return base::fail(base::ErrorKind::Tls,
                         handshakeFailure(connection->tlsStream()->native(), ec));
  }
  co_return connection;
}

}  // namespace tarvik
