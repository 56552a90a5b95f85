// One browser connection, served by a coroutine on its event loop: read a
// request, run the handler, write the answer in one gather write, decide
// whether the connection goes on. Requests on one connection are handled one
// after another, so pipelined requests are answered in order; connections on
// the same loop interleave wherever one of them waits. Each loop looks at its
// connections now and then and closes those past a time limit
// (open_connections.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "httpd/open_connections.h"

namespace httpd {

// Serves socket until the peer closes it, asks to close, or sends something
// malformed (answered with a 4xx first). Call on the loop with index loop,
// the socket's own; returns at once, the connection goes on by itself.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerShared> shared,
                     size_t loop);

}  // namespace httpd
