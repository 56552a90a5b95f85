// Data::read: the sample data of the substitute DMS from a directory.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "testing/substitute_dms.h"

namespace subdms {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::expected<std::string, std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot open");
  std::ostringstream content;
  // Inserting an empty file sets failbit on content but not badbit on in, so an empty file gives
  // an empty string and no error.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(path.string() + ": read error");
  return content.str();
}

// Parsing with an error_code turns malformed text into a returned error instead of an exception. A
// readFile error already names the path and passes through unchanged.
std::expected<json::value, std::string> readJson(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return value;
}

// Maps each attribute key to its display name. One value that is not a string rejects the whole
// file, so a caller never gets half a map.
std::expected<std::map<std::string, std::string>, std::string> readAttributes(
    const fs::path& path) {
  auto value = readJson(path);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(path.string() + ": not a JSON object");
  std::map<std::string, std::string> attributes;
  for (const auto& [key, displayName] : value->get_object()) {
    if (!displayName.is_string()) {
      return std::unexpected(path.string() + ": display name of " + std::string(key) +
                             " is not a string");
    }
    attributes[std::string(key)] = std::string(displayName.get_string());
  }
  return attributes;
}

// A JSON string as it stands, an integer in decimal.
std::optional<std::string> attributeValue(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_int64()) return std::to_string(value.get_int64());
  // The parser picks uint64 just for integers above the int64 range, such as 9223372036854775808.
  // Fractions like 1.5, booleans, null and nested values match none of the three tests and give
  // nullopt.
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  return std::nullopt;
}

// Builds one document from an array entry; where is the prefix that tells errors of different
// entries apart. Only "id" is required: without "attributes" or "pages" those members stay empty,
// but when present they must have the right type.
std::expected<Document, std::string> readDocument(const json::value& entry, const fs::path& dir,
                                                  const std::string& where) {
  const json::object* object = entry.if_object();
  if (!object) return std::unexpected(where + ": not a JSON object");
  Document document;
  const json::value* id = object->if_contains("id");
  // A quoted id such as "7" is refused, and so is an integer above the int64 range, which is held
  // as uint64.
  if (!id || !id->is_int64()) return std::unexpected(where + ": \"id\" is not an integer");
  document.id = id->get_int64();
  if (const json::value* attributes = object->if_contains("attributes")) {
    if (!attributes->is_object())
      return std::unexpected(where + ": \"attributes\" is not an object");
    for (const auto& [key, value] : attributes->get_object()) {
      auto text = attributeValue(value);
      if (!text)
        return std::unexpected(where + ": value of " + std::string(key) +
                               " is neither text nor an integer");
      document.attributes[std::string(key)] = *text;
    }
  }
  if (const json::value* pages = object->if_contains("pages")) {
    if (!pages->is_array()) return std::unexpected(where + ": \"pages\" is not an array");
    for (const json::value& page : pages->get_array()) {
      if (!page.is_string()) return std::unexpected(where + ": a page is not a file name");
      // Page names are relative to dir and the bytes are loaded now, so a missing page file fails
      // the whole read. Messages nest, as in "documents.json [2]: p1.txt: cannot open".
      auto bytes = readFile(dir / std::string(page.get_string()));
      if (!bytes) return std::unexpected(where + ": " + bytes.error());
      document.pages.push_back(Page{std::move(*bytes)});
    }
  }
  return document;
}

}  // namespace

// Stops at the first error and returns it, so the result is either complete or absent.
std::expected<Data, std::string> Data::read(const std::filesystem::path& dir) {
  Data data;
  auto attributes = readAttributes(dir / "attributes.json");
  if (!attributes) return std::unexpected(attributes.error());
  data.attributes = std::move(*attributes);

  fs::path documentsPath = dir / "documents.json";
  auto documents = readJson(documentsPath);
  if (!documents) return std::unexpected(documents.error());
  if (!documents->is_array()) return std::unexpected(documentsPath.string() + ": not a JSON array");
  const json::array& entries = documents->get_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string where = documentsPath.string() + " [" + std::to_string(i) + "]";
    auto document = readDocument(entries[i], dir, where);
    if (!document) return std::unexpected(document.error());
    data.documents.push_back(std::move(*document));
  }
  return data;
}

// Wraps read for callers that cannot go on without data: a failure ends the process with the
// reason on stderr.
Data Data::load(const std::filesystem::path& dir) {
  auto data = read(dir);
  if (!data) {
    std::fprintf(stderr, "subdms: cannot load data: %s\n", data.error().c_str());
    std::abort();
  }
  return std::move(*data);
}

}  // namespace subdms
