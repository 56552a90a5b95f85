// Error: a failure as a value, with its kind and its text. Callers decide
// by kind, never by the wording, which is for people. The text is built
// once, where its meaning is known; the cause it wraps stays reachable, so
// that a caller can still find the URL error underneath a wrapped login
// failure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class ErrorKind {
  Other,       // none of the kinds below
  Timeout,     // a time limit passed
  Refused,     // a peer or a budget would not take the request
  Tls,         // setting TLS up, its handshake or the certificate check
  HttpStatus,  // an answer with a status the caller does not accept
  Malformed,   // bytes or a URL that do not parse
  TooLarge,    // past a size limit
  ShutDown,    // the component was shut down while the request was under way
};

// The kind's name in lower case ("timeout", "too_large", ...), for logs
// and test messages.
std::string_view kindName(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  // prefix followed by the cause's text; the cause and its kind stay.
  static Error wrap(std::string_view prefix, Error cause);

  // The error of a failed exchange or an unusable request URL, of the
  // cause's kind. Its text is op, a blank, the URL quoted, ": " and the
  // cause's text. op is "Get", "Post" or "parse".
  static Error urlError(std::string op, std::string url, Error cause);

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  bool isUrlError() const { return url_.has_value(); }
  // Valid only when isUrlError().
  const std::string& op() const { return url_->op; }
  const std::string& url() const { return url_->url; }
  // This error or the first URL error in its chain of causes, or nullptr.
  const Error* findUrlError() const;

 private:
  struct UrlParts {
    std::string op;
    std::string url;
  };
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  std::optional<UrlParts> url_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

}  // namespace base
