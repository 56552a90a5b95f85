// The HTTP server in-process for tests: a Server on 127.0.0.1 and a free
// port, its accept loop on a thread of its own, closed and joined when the
// test is done with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "httpd/server.h"

namespace httpd {

class InProcessServer {
 public:
  ~InProcessServer() { stop(); }

  // Serves handler with limits, counting the connections they close in
  // closes when given; fails when the listener cannot open.
  ::testing::AssertionResult start(Handler handler, ConnectionLimits limits = {},
                                   std::shared_ptr<LimitCloses> closes = nullptr) {
    ServerOptions options;
    options.limits = limits;
    options.closes = std::move(closes);
    auto listening = Server::listen("127.0.0.1:0", std::move(handler), nullptr, std::move(options));
    if (!listening) return ::testing::AssertionFailure() << listening.error().text();
    server_ = std::move(*listening);
    serving_ = std::thread([server = server_.get()] { EXPECT_TRUE(server->serve()); });
    return ::testing::AssertionSuccess();
  }

  // Closes the listener, waits for the accept loop and ends the server.
  void stop() {
    if (!server_) return;
    server_->close();
    serving_.join();
    server_.reset();
  }

  Server& server() { return *server_; }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace httpd
