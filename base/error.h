// Error: a failure as a value. Its text is built once, where its meaning is
// known; the cause it wraps stays reachable, so that a caller can still find
// the URL error underneath a wrapped login failure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // prefix followed by the cause's text; the cause stays reachable.
  static Error wrap(std::string_view prefix, Error cause);

  // The error of a failed exchange or an unusable request URL. Its text is
  // op, a blank, the URL quoted, ": " and the cause's text. op is "Get",
  // "Post" or "parse".
  static Error urlError(std::string op, std::string url, Error cause);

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

}  // namespace base
