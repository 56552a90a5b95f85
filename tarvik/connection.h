// One connection to the DMS, or to a proxy on the way to it: a TCP socket,
// with TLS on top for https (tls_stream.h: OpenSSL on the socket itself; the
// connection waits on its loop for what each TLS step needs). A connection
// belongs to the event loop that opened it; only that loop's thread touches
// it.
//
// Reading goes through a buffer of the connection's own, except for bodies
// of announced length, which are read straight into their final place
// (readInto). A connection that waits in its loop's pool gets one read put
// under way by the pool's sweep (the idle watch): a DMS that closes the
// connection, or sends anything while no request is out, is noticed at once
// and the connection leaves the pool (over TLS the watch waits until the
// socket is readable and then reads; a record of the protocol's own, such
// as a late session ticket, keeps the connection). The next exchange on it
// takes that read over as its first read of the answer. The watch is not
// started as soon as the connection goes idle: starting a read costs a
// receive call that finds nothing, and under load a connection is taken
// again long before the next sweep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "runtime/event_loops.h"
#include "runtime/parked.h"
#include "tarvik/read_buffer.h"
#include "tarvik/tls_stream.h"

namespace tarvik {

class Connection;

// Told when an idle connection is lost (closed by the peer, failed, or
// spoke out of turn). Called on the connection's loop.
class IdleOwner {
 public:
  virtual void lost(Connection& connection) = 0;

 protected:
  ~IdleOwner() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  // key: what the connection reaches (see ConnectionPool).
  Connection(boost::asio::io_context& loop, std::string key);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& key() const { return key_; }

  // Counts the connection in open until it is destroyed.
  void countIn(std::shared_ptr<std::atomic<long>> open);

  // The TCP layer, for connecting and for the proxy dialogues before TLS.
  Socket& socket() { return socket_; }
  // The socket has connected: no delay for small writes, and registered
  // anew with the loop for reading only. Asio keeps a connecting socket
  // registered for writability, and every later wait for reading (TLS, a
  // large body) would re-arm that too and wake the loop once for nothing.
  void connected();
  // Puts TLS towards peer on top of the connected socket; nothing may be
  // buffered or under way. Then the handshake.
  base::Status startTls(boost::asio::ssl::context& context, const TlsPeer& peer);
  runtime::Task<boost::system::error_code> handshake(boost::asio::cancellation_slot slot = {});
  TlsStream* tlsStream() { return tls_.get(); }

  // The reads and the write take the cancellation slot of the exchange
  // (see deadline.h); a cancelled one ends with operation_aborted.

  // Writes all of bytes.
  runtime::Task<boost::system::error_code> write(std::string_view bytes,
                                                 boost::asio::cancellation_slot slot = {});

  // Bytes read but not yet consumed.
  ReadBuffer& buffer() { return buffer_; }
  std::string_view buffered() const { return buffer_.buffered(); }
  void consume(size_t n) { buffer_.consume(n); }

  // Reads more bytes behind the buffered ones (first taking over the idle
  // watch's read when there is one). The end of the connection comes back
  // as asio::error::eof.
  runtime::Task<boost::system::error_code> readMore(boost::asio::cancellation_slot slot = {});

  // Reads bytes straight into target; the buffer must be empty. How many
  // came, and why no more (eof at the end). A target of kWholeReadFrom
  // bytes or more is read once the kernel holds that many: the caller
  // must expect at least target's size, or the end of the connection.
  runtime::Task<std::pair<boost::system::error_code, size_t>> readInto(
      std::span<char> target, boost::asio::cancellation_slot slot = {});

  // The connection goes idle under owner. The buffer must be empty; it is
  // sized for answers like the last one (lastAnswerBytes, header and body).
  void startIdle(IdleOwner& owner, size_t lastAnswerBytes);
  // Starts the idle watch, once per idle spell; true when it started now.
  bool watch();
  bool watched() const { return watching_ || watchResult_.has_value(); }
  // An exchange takes the idle connection; a watch's read goes on and
  // becomes the exchange's first read.
  void endIdle();

  // A body part at least this large is taken in one go (readInto).
  static constexpr size_t kWholeReadFrom = 64 << 10;

  // Closes the socket; every operation under way ends with an error.
  void close();
  bool isOpen() const;

  Clock::time_point idleSince;  // when it last went idle

 private:
  void watchDone(const boost::system::error_code& ec, size_t n);
  // The idle watch on a TLS connection: waits for what the stream needs,
  // then reads.
  void watchTls(TlsStream::Need need);
  // Reads TLS plaintext into into (see TlsStream::read for drain), waiting
  // for what each step needs; the first read after a request waits before
  // it tries.
  runtime::Task<std::pair<boost::system::error_code, size_t>> readTls(
      std::span<char> into, bool drain, boost::asio::cancellation_slot slot);
  // Waits until the kernel holds bytes (or the connection ended).
  runtime::Task<boost::system::error_code> waitForBytes(size_t bytes,
                                                        boost::asio::cancellation_slot slot);

  std::string key_;
  Socket socket_;
  std::unique_ptr<TlsStream> tls_;  // with https, once started
  // A request went out on the TLS stream and nothing was read since: its
  // answer cannot be there yet, so the first read waits before it tries.
  bool answerAwaited_ = false;
  ReadBuffer buffer_;

  bool watching_ = false;                                 // the watch's read is under way
  std::optional<boost::system::error_code> watchResult_;  // its outcome, not yet taken
  runtime::Parked reader_;      // an exchange waiting for the watch's read (readMore)
  IdleOwner* owner_ = nullptr;  // set while idle
  std::shared_ptr<std::atomic<long>> openCount_;
};

}  // namespace tarvik
