#include "tarvik/connection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <climits>

namespace tarvik {

namespace asio = boost::asio;

namespace {

using ErrorCode = boost::system::error_code;

Connection::Socket::wait_type waitFor(TlsStream::Need need) {
  return need == TlsStream::Need::Writable ? Connection::Socket::wait_write
                                           : Connection::Socket::wait_read;
}

// The receive low-water mark: epoll reports the socket readable only once
// this many bytes are there (or the peer closed, or the kernel's buffer is
// under pressure). Linux caps it at half the largest receive buffer.
void setLowWater(Connection::Socket& socket, size_t bytes) {
  const int value = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  // A failure only costs the one-read optimisation.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

}  // namespace

Connection::Connection(asio::io_context& loop, std::string key)
    : key_(std::move(key)), socket_(loop) {}

Connection::~Connection() {
  if (openCount_) openCount_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::countIn(std::shared_ptr<std::atomic<long>> open) {
  if (openCount_) openCount_->fetch_sub(1, std::memory_order_relaxed);
  openCount_ = std::move(open);
  if (openCount_) openCount_->fetch_add(1, std::memory_order_relaxed);
}

void Connection::connected() {
  ErrorCode ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto local = socket_.local_endpoint(ec);
  if (ec) return;  // keeps the registration: only the spare wake-ups remain
  const int descriptor = socket_.release(ec);
  if (ec) return;
  socket_.assign(local.protocol(), descriptor, ec);
  if (ec) {
    // Not the loop's any more: closed, so that no descriptor is lost.
    ::close(descriptor);
  }
}

base::Status Connection::startTls(asio::ssl::context& context, const TlsPeer& peer) {
  // OpenSSL reads and writes the descriptor itself, which must not block.
  ErrorCode ec;
  socket_.non_blocking(true, ec);
  if (ec) return base::fail(base::ErrorKind::Tls, "TLS: Socket nicht umschaltbar: " + ec.message());
  auto made = TlsStream::make(context.native_handle(), socket_.native_handle(), peer);
  if (!made) return base::fail(std::move(made.error()));
  tls_ = std::move(*made);
  return {};
}

runtime::Task<ErrorCode> Connection::handshake(asio::cancellation_slot slot) {
  auto token = asio::bind_cancellation_slot(slot, runtime::nothrow);
  for (;;) {
    const TlsStream::Step step = tls_->handshake();
    if (step.error || step.need == TlsStream::Need::Nothing) co_return step.error;
    auto [ec] = co_await socket_.async_wait(waitFor(step.need), token);
    if (ec) co_return ec;
  }
}

runtime::Task<ErrorCode> Connection::write(std::string_view bytes, asio::cancellation_slot slot) {
  auto token = asio::bind_cancellation_slot(slot, runtime::nothrow);
  if (!tls_) {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), token);
    co_return ec;
  }
  while (!bytes.empty()) {
    const TlsStream::Step step = tls_->write(bytes);
    if (step.error) co_return step.error;
    bytes.remove_prefix(step.bytes);
    if (step.bytes > 0) continue;
    auto [ec] = co_await socket_.async_wait(waitFor(step.need), token);
    if (ec) co_return ec;
  }
  answerAwaited_ = true;
  co_return ErrorCode();
}

runtime::Task<ErrorCode> Connection::readMore(asio::cancellation_slot slot) {
  if (watching_ || watchResult_) {
    if (!watchResult_) {
      // The watch's read takes no slot of its own: closing ends it.
      if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { close(); });
      co_await runtime::park([this](runtime::Parked reader) { reader_ = std::move(reader); });
      if (slot.is_connected()) slot.clear();
    }
    const ErrorCode ec = *watchResult_;
    watchResult_.reset();
    co_return ec;
  }
  const std::span<char> space = buffer_.freeSpace();
  if (space.empty()) co_return asio::error::message_size;
  auto token = asio::bind_cancellation_slot(slot, runtime::nothrow);
  if (!tls_) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), token);
    buffer_.commit(n);
    // Bytes that came with the error count; the error shows on the next read.
    co_return n > 0 ? ErrorCode() : ec;
  }
  auto [ec, n] = co_await readTls(space, false, slot);
  buffer_.commit(n);
  co_return ec;
}

runtime::Task<std::pair<ErrorCode, size_t>> Connection::readInto(std::span<char> target,
                                                                 asio::cancellation_slot slot) {
  auto token = asio::bind_cancellation_slot(slot, runtime::nothrow);
  // A large body is taken once it is all there: one wake-up instead of one
  // per arriving segment, and the bytes are copied out of the kernel (and,
  // with TLS, decrypted) in one go, while they and the target are hot in
  // the cache for the write to the browser that follows. With TLS the
  // ciphertext is longer than the plaintext, so it is all there or nearly.
  const bool whole = target.size() >= kWholeReadFrom && !(tls_ && tls_->holdsInput());
  if (whole) {
    answerAwaited_ = false;
    if (auto ec = co_await waitForBytes(target.size(), slot)) co_return std::pair(ec, size_t{0});
  }
  if (tls_) co_return co_await readTls(target, whole, slot);
  const auto buffer = asio::buffer(target.data(), target.size());
  ErrorCode ec;
  size_t n = 0;
  if (!whole) {
    std::tie(ec, n) = co_await socket_.async_read_some(buffer, token);
    co_return std::pair(ec, n);
  }
  n = socket_.read_some(buffer, ec);
  // Woken without data after all (the kernel's buffer under pressure with
  // nothing readable is not expected, but harmless): the caller reads again.
  if (ec == asio::error::would_block) ec.clear();
  co_return std::pair(ec, n);
}

runtime::Task<std::pair<ErrorCode, size_t>> Connection::readTls(std::span<char> into, bool drain,
                                                                asio::cancellation_slot slot) {
  auto token = asio::bind_cancellation_slot(slot, runtime::nothrow);
  bool waitFirst = std::exchange(answerAwaited_, false) && !tls_->holdsInput();
  for (TlsStream::Need need = TlsStream::Need::Readable;;) {
    if (waitFirst) {
      auto [ec] = co_await socket_.async_wait(waitFor(need), token);
      if (ec) co_return std::pair(ec, size_t{0});
    }
    const TlsStream::Step step = tls_->read(into, drain);
    if (step.bytes > 0 || step.error) co_return std::pair(step.error, step.bytes);
    need = step.need;
    waitFirst = true;
  }
}

runtime::Task<ErrorCode> Connection::waitForBytes(size_t bytes, asio::cancellation_slot slot) {
  ErrorCode ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  setLowWater(socket_, bytes);
  std::tie(ec) = co_await socket_.async_wait(Socket::wait_read,
                                             asio::bind_cancellation_slot(slot, runtime::nothrow));
  setLowWater(socket_, 1);
  co_return ec;
}

void Connection::startIdle(IdleOwner& owner, size_t lastAnswerBytes) {
  owner_ = &owner;
  idleSince = Clock::now();
  buffer_.sizeFor(lastAnswerBytes);
}

bool Connection::watch() {
  if (owner_ == nullptr || watched()) return false;
  watching_ = true;
  if (tls_) {
    watchTls(TlsStream::Need::Readable);
    return true;
  }
  const std::span<char> space = buffer_.freeSpace();
  socket_.async_read_some(
      asio::buffer(space.data(), space.size()),
      [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->watchDone(ec, n); });
  return true;
}

void Connection::watchTls(TlsStream::Need need) {
  socket_.async_wait(waitFor(need), [self = shared_from_this()](const ErrorCode& ec) {
    if (ec) return self->watchDone(ec, 0);
    const std::span<char> space = self->buffer_.freeSpace();
    if (space.empty()) return self->watchDone(asio::error::message_size, 0);
    const TlsStream::Step step = self->tls_->read(space, false);
    // Only a record of the protocol's own (a session ticket), or nothing
    // after all: the watch goes on.
    if (step.bytes == 0 && !step.error) return self->watchTls(step.need);
    self->watchDone(step.error, step.bytes);
  });
}

void Connection::endIdle() {
  owner_ = nullptr;
}

void Connection::watchDone(const ErrorCode& ec, size_t n) {
  watching_ = false;
  buffer_.commit(n);
  watchResult_ = n > 0 ? boost::system::error_code() : ec;
  if (reader_) {
    reader_.resume();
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
  ErrorCode ignored;
  socket_.close(ignored);
  // The descriptor's number may be reused at once: TLS must not touch it.
  if (tls_) tls_->detach();
}

bool Connection::isOpen() const {
  return socket_.is_open();
}

}  // namespace tarvik
