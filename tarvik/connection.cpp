#include "tarvik/connection.h"

#include <sys/socket.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>

namespace tarvik {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A body part at least this large is taken in one read once the kernel
// holds all of it (see readInto).
constexpr size_t kWholeReadFrom = 64 << 10;

// The receive low-water mark: epoll reports the socket readable only once
// this many bytes are there (or the peer closed, or the kernel's buffer is
// under pressure). Linux caps it at half the largest receive buffer.
void setLowWater(Connection::Socket& socket, size_t bytes) {
  const int value = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  // A failure only costs the one-read optimisation.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

}  // namespace

// A parked awaitable completion handler with signature void().
class Connection::Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

namespace {

template <typename Handler>
class ParkedHandler final : public Connection::Waiter {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void resume() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

}  // namespace

Connection::Connection(asio::io_context& loop, std::string key)
    : key_(std::move(key)), stream_(std::in_place_type<Socket>, loop) {}

Connection::~Connection() {
  if (openCount_) openCount_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::countIn(std::shared_ptr<std::atomic<long>> open) {
  if (openCount_) openCount_->fetch_sub(1, std::memory_order_relaxed);
  openCount_ = std::move(open);
  if (openCount_) openCount_->fetch_add(1, std::memory_order_relaxed);
}

Connection::Socket& Connection::socket() {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<Socket>(stream_);
}

void Connection::startTls(asio::ssl::context& context) {
  // Moved out first: emplace destroys the old alternative before it builds
  // the new one.
  Socket plain = std::move(std::get<Socket>(stream_));
  stream_.emplace<TlsStream>(std::move(plain), context);
}

Task<boost::system::error_code> Connection::write(std::string_view bytes,
                                                  asio::cancellation_slot slot) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto token = asio::bind_cancellation_slot(slot, nothrow);
  boost::system::error_code ec;
  if (auto* tls = tlsStream()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls, buffer, kWriteAll, token);
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(std::get<Socket>(stream_), buffer, kWriteAll, token);
  }
  co_return ec;
}

Task<boost::system::error_code> Connection::readMore(asio::cancellation_slot slot) {
  if (watching_ || watchResult_) {
    if (!watchResult_) {
      auto park = [this](auto handler) {
        waiter_ = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
      };
      // The watch's read takes no slot of its own: closing ends it.
      if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { close(); });
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park,
                                                                           asio::use_awaitable);
      if (slot.is_connected()) slot.clear();
    }
    const boost::system::error_code ec = *watchResult_;
    watchResult_.reset();
    co_return ec;
  }
  const std::span<char> space = buffer_.freeSpace();
  if (space.empty()) co_return asio::error::message_size;
  const auto buffer = asio::buffer(space.data(), space.size());
  auto token = asio::bind_cancellation_slot(slot, nothrow);
  boost::system::error_code ec;
  size_t n = 0;
  if (auto* tls = tlsStream()) {
    std::tie(ec, n) = co_await tls->async_read_some(buffer, token);
  } else {
    std::tie(ec, n) = co_await std::get<Socket>(stream_).async_read_some(buffer, token);
  }
  buffer_.commit(n);
  // Bytes that came with the error count; the error shows on the next read.
  if (n > 0) co_return boost::system::error_code();
  co_return ec;
}

Task<std::pair<boost::system::error_code, size_t>> Connection::readInto(
    std::span<char> target, asio::cancellation_slot slot) {
  const auto buffer = asio::buffer(target.data(), target.size());
  auto token = asio::bind_cancellation_slot(slot, nothrow);
  boost::system::error_code ec;
  size_t n = 0;
  if (auto* tls = tlsStream()) {
    std::tie(ec, n) = co_await tls->async_read_some(buffer, token);
    co_return std::pair(ec, n);
  }
  Socket& socket = std::get<Socket>(stream_);
  if (target.size() < kWholeReadFrom) {
    std::tie(ec, n) = co_await socket.async_read_some(buffer, token);
    co_return std::pair(ec, n);
  }
  // A large body is taken in one read once it is all there: one wake-up
  // instead of one per arriving segment, and the bytes are copied out of
  // the kernel in one go, while they and the target are hot in the cache
  // for the write to the browser that follows.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  setLowWater(socket, target.size());
  std::tie(ec) = co_await socket.async_wait(Socket::wait_read, token);
  setLowWater(socket, 1);
  if (ec) co_return std::pair(ec, size_t{0});
  n = socket.read_some(buffer, ec);
  // Woken without data after all (the kernel's buffer under pressure with
  // nothing readable is not expected, but harmless): the caller reads again.
  if (ec == asio::error::would_block) ec.clear();
  co_return std::pair(ec, n);
}

void Connection::startIdle(IdleOwner& owner, size_t lastAnswerBytes) {
  owner_ = &owner;
  idleSince = Clock::now();
  buffer_.sizeFor(lastAnswerBytes);
}

bool Connection::watch() {
  if (owner_ == nullptr || watched()) return false;
  const std::span<char> space = buffer_.freeSpace();
  const auto buffer = asio::buffer(space.data(), space.size());
  watching_ = true;
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    self->watchDone(ec, n);
  };
  if (auto* tls = tlsStream()) {
    tls->async_read_some(buffer, std::move(done));
  } else {
    std::get<Socket>(stream_).async_read_some(buffer, std::move(done));
  }
  return true;
}

void Connection::endIdle() {
  owner_ = nullptr;
}

void Connection::watchDone(const boost::system::error_code& ec, size_t n) {
  watching_ = false;
  buffer_.commit(n);
  watchResult_ = n > 0 ? boost::system::error_code() : ec;
  if (waiter_) {
    auto waiter = std::move(waiter_);
    waiter->resume();
    return;
  }
  if (owner_ != nullptr) {
    // Idle, and yet the read ended: the peer closed the connection or
    // spoke out of turn. Either way the connection is of no further use.
    IdleOwner* owner = owner_;
    owner_ = nullptr;
    close();
    owner->lost(*this);
  }
}

void Connection::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

bool Connection::isOpen() const {
  if (const auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer().is_open();
  return std::get<Socket>(stream_).is_open();
}

}  // namespace tarvik
