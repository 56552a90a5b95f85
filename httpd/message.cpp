#include "httpd/message.h"

#include <boost/beast/core/string.hpp>

namespace httpd {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}
}  // namespace

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  // Room for the few fields a handler sets, rather than growing by doubling.
  if (headers_.capacity() == 0) headers_.reserve(4);
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& field) { return sameName(field.first, name); });
}

std::string ResponseWriter::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (sameName(n, name)) return v;
  }
  return {};
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view piece) {
  writeHeader(200);
  bodySize_ += piece.size();
  // Small pieces go into one running buffer, so that a page of many small
  // fragments stays a handful of allocations.
  constexpr size_t kSmall = 4096;
  if (piece.size() < kSmall && lastTakesSmall_) {
    pieces_.back().owned.append(piece);
    return;
  }
  pieces_.push_back(Piece{std::string(piece), {}, false});
  lastTakesSmall_ = true;
}

void ResponseWriter::write(std::string&& piece) {
  writeHeader(200);
  bodySize_ += piece.size();
  pieces_.push_back(Piece{std::move(piece), {}, false});
  lastTakesSmall_ = false;
}

void ResponseWriter::write(std::string&& bytes, size_t offset) {
  writeHeader(200);
  bodySize_ += bytes.size() - offset;
  pieces_.push_back(Piece{std::move(bytes), {}, false, offset});
  lastTakesSmall_ = false;
}

void ResponseWriter::keep(std::move_only_function<void()> keeper) {
  if (held_) {
    // A second resource: both are kept, the first inside the new keeper.
    keeper = [first = std::move(held_), second = std::move(keeper)] {};
  }
  held_ = std::move(keeper);
}

void ResponseWriter::writeFixed(std::string_view text) {
  writeHeader(200);
  bodySize_ += text.size();
  pieces_.push_back(Piece{{}, text, true});
  lastTakesSmall_ = false;
}

std::string ResponseWriter::body() const {
  std::string all;
  all.reserve(bodySize_);
  for (const auto& p : pieces_) all += p.text();
  return all;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(std::string_view(body));
}

}  // namespace httpd
