#include "base/error.h"

#include "base/text.h"

namespace base {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::urlError(std::string op, std::string url, Error cause) {
  Error e(op + " " + quote(url) + ": " + cause.text());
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
