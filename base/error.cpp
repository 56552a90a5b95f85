/*
 * Builds errors that wrap other errors. A wrapper takes over its cause's kind and text, then moves
 * the cause into a shared const object, so copies of an error share one chain, which findUrlError
 * walks from the outermost error inwards.
 */
#include "base/error.h"

#include "base/text.h"

namespace base {

std::string_view kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "other";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::HttpStatus:
      return "http_status";
    case ErrorKind::Malformed:
      return "malformed";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::ShutDown:
      return "shut_down";
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return "other";
}

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(cause.kind(), std::string(prefix) + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::urlError(std::string op, std::string url, Error cause) {
  Error e(cause.kind(), op + " " + quote(url) + ": " + cause.text());
  // This move comes after the cause's kind and text were read for e.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  e.url_ = UrlParts{std::move(op), std::move(url)};
  return e;
}

const Error* Error::findUrlError() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->isUrlError()) return e;
  }
  return nullptr;
}

}  // namespace base
