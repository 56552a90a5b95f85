// Why a DMS exchange failed: each failure of the transport with its kind
// (base::ErrorKind), and the German cause that the log, the health record
// and the page show. The causes are worded here and nowhere else, so that
// the code that meets a failure only names it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace tarvik::failures {

// Time limits and shutdown.
base::Error exchangeTimeout(std::chrono::milliseconds limit);
base::Error handshakeTimeout(std::chrono::milliseconds limit);
base::Error shutDown();

// The bounds on answers (answer_budget.h): one answer past dmsmaxbytes;
// one larger than all of dmsmaxinflight; no room left in it.
base::Error answerTooLarge(uint64_t limit);
base::Error largerThanBudget(uint64_t capacity);
base::Error noRoom(uint64_t capacity);

// The connection: sending, reading, and its end before the answer was.
base::Error sendFailed(const boost::system::error_code& ec);
base::Error readFailed(const boost::system::error_code& ec);
base::Error closedWithoutAnswer();
base::Error endedInHeader();
base::Error endedInBody(size_t received, uint64_t announced);
base::Error endedInChunks(size_t received);

// What the answer says: bytes that are not HTTP, a body that does not
// decode.
base::Error malformedAnswer(const boost::system::error_code& ec);
base::Error malformedBody(std::string_view why);
base::Error unknownContentCoding(std::string_view coding);

// Redirects: too many of them.
base::Error tooManyRedirects(int most);

// The transport awaited from a thread that is none of its loops'.
base::Error offTheLoops();

}  // namespace tarvik::failures
