// The listening socket: the listen address as the settings give it
// (host:port) turned into a bound, listening acceptor, or checked against a
// listening socket that systemd hands over.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace httpd {

// Opens, binds and listens on address. An empty host, "0.0.0.0" or "::"
// listen on all interfaces, IPv4 and IPv6; a host name listens on its first
// address (IPv4 preferred); the port may be a number or a service name, an
// empty port picks a free one. The error reads "listen tcp <address>: ..."
// with the step that failed ("bind: ...").
base::Status openListener(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

// Takes over a listening socket that the process was given (systemd's socket
// activation) and checks it against the listen address: the same port, and
// the same address unless address listens on all interfaces. The error
// names the socket's address and how to make the two agree.
base::Status adoptListener(boost::asio::ip::tcp::acceptor& acceptor, int listeningSocket,
                           std::string_view address);

// Accepted connections send answers without waiting for acknowledgements
// (pipelined answers would otherwise wait for a delayed ACK), and a peer that
// vanished without a word is found by TCP keep-alive probes after about 15 s
// of silence.
void tuneConnection(boost::asio::ip::tcp::socket& socket);

// accept(2) failures that pass (out of descriptors or memory): the listener
// pauses and tries again rather than giving up.
bool isPassingAcceptError(const boost::system::error_code& ec);

}  // namespace httpd
