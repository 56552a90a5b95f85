// The classification-attribute lookup and the document search.
#include <boost/json/value.hpp>

#include "tarvik/client.h"
#include "tarvik/json.h"
#include "tarvik/search_decode.h"

namespace tarvik {

namespace {

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

base::Error cannotDecode(const boost::json::value& v, std::string_view target) {
  return base::Error(base::ErrorKind::Malformed, "json: cannot decode " + std::string(kindName(v)) +
                                                     " into " + std::string(target));
}

// "docId": a JSON integer within int64; null leaves the id as it is.
base::Status decodeDocID(const boost::json::value& v, int64_t& docID) {
  if (v.is_null()) return {};
  if (!v.is_int64()) return base::fail(cannotDecode(v, "\"docId\" of type int64"));
  docID = v.get_int64();
  return {};
}

// "classifyAttributes": an object whose members are added, or null, which
// empties the map.
base::Status decodeClassifyAttributes(const boost::json::value& v,
                                      std::map<std::string, boost::json::value>& attributes) {
  if (v.is_null()) {
    attributes.clear();
    return {};
  }
  const boost::json::object* members = v.if_object();
  if (members == nullptr) return base::fail(cannotDecode(v, "\"classifyAttributes\""));
  for (const auto& [key, value] : *members) attributes.insert_or_assign(std::string(key), value);
  return {};
}

// One hit: an object (member names matched regardless of letter case; other
// members ignored) or null, a hit with id 0.
base::Result<Document> decodeDocument(const boost::json::value& v) {
  Document doc;
  if (v.is_null()) return doc;
  const boost::json::object* members = v.if_object();
  if (members == nullptr) return base::fail(cannotDecode(v, "a hit"));
  for (const auto& [name, value] : *members) {
    base::Status decoded;
    if (base::equalFold(name, "docId")) {
      decoded = decodeDocID(value, doc.DocID);
    } else if (base::equalFold(name, "classifyAttributes")) {
      decoded = decodeClassifyAttributes(value, doc.ClassifyAttributes);
    }
    if (!decoded) return base::fail(std::move(decoded.error()));
  }
  return doc;
}

// The search lines as one compact JSON array.
std::string encodeSearchLines(const std::vector<searchLine>& lines) {
  std::string out = "[";
  for (const auto& line : lines) {
    if (out.size() > 1) out += ',';
    out += "{\"classifyAttribut\":";
    appendJSONString(out, line.ClassifyAttribut);
    out += ",\"searchOperator\":";
    appendJSONString(out, line.SearchOperator);
    out += ",\"searchValue\":";
    appendJSONString(out, line.SearchValue);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

// The classifyAttributes answer: an object of internal key -> display name
// (a string, or null for an empty name); null as a whole is no attribute.
base::Result<AttributeList> decodeAttributeList(const boost::json::value& answer) {
  AttributeList attributes;
  if (answer.is_null()) return attributes;
  const boost::json::object* members = answer.if_object();
  if (members == nullptr) return base::fail(cannotDecode(answer, "the attribute list"));
  attributes.reserve(members->size());
  for (const auto& [key, display] : *members) {
    if (display.is_null()) {
      attributes.emplace_back(key, "");
    } else if (const boost::json::string* name = display.if_string()) {
      attributes.emplace_back(key, *name);
    } else {
      return base::fail(cannotDecode(display, "the display name of " + base::quote(key)));
    }
  }
  return attributes;
}

// The searchDocuments answer: an array of hits, or null for none. Any hit
// that does not decode fails the whole answer.
base::Result<std::vector<Document>> decodeDocuments(const boost::json::value& answer) {
  std::vector<Document> hits;
  if (answer.is_null()) return hits;
  const boost::json::array* elements = answer.if_array();
  if (elements == nullptr) return base::fail(cannotDecode(answer, "the list of hits"));
  hits.reserve(elements->size());
  for (const auto& element : *elements) {
    auto hit = decodeDocument(element);
    if (!hit) return base::fail(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  return hits;
}

runtime::Task<base::Result<AttributeList>> Client::ClassifyAttributes() {
  auto answer = co_await getJSON("classifyAttributes");
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return decodeAttributeList(*answer);
}

runtime::Task<base::Status> Client::ensureAttrs() {
  {
    std::lock_guard lock(mu_);
    if (attrLookup_) co_return base::Status{};
  }
  // Concurrent first searches may both load; the later store wins, and the
  // maps agree as long as the DMS answered the same.
  auto attributes = co_await ClassifyAttributes();
  if (!attributes) {
    co_return base::fail(
        base::Error::wrap("classifyAttributes laden: ", std::move(attributes.error())));
  }
  auto lookup = std::make_shared<std::unordered_map<std::string, std::string>>();
  lookup->reserve(2 * attributes->size());
  for (const auto& [key, display] : *attributes) {
    (*lookup)[base::toLower(display)] = key;
    (*lookup)[base::toLower(key)] = key;
  }
  std::lock_guard lock(mu_);
  attrLookup_ = std::move(lookup);
  co_return base::Status{};
}

std::optional<std::string> Client::resolveAttr(std::string_view name) {
  const std::string normalised = base::toLower(base::trimSpace(name));
  std::lock_guard lock(mu_);
  if (!attrLookup_) return std::nullopt;
  const auto found = attrLookup_->find(normalised);
  if (found == attrLookup_->end()) return std::nullopt;
  return found->second;
}

runtime::Task<base::Result<std::vector<Document>>> Client::Search(std::vector<Filter> filters) {
  if (filters.empty()) co_return base::fail("keine Suchkriterien angegeben");
  if (auto loaded = co_await ensureAttrs(); !loaded)
    co_return base::fail(std::move(loaded.error()));

  std::vector<searchLine> lines;
  lines.reserve(filters.size());
  for (const auto& filter : filters) {
    auto key = resolveAttr(filter.Attribut);
    if (!key)
      co_return base::fail("unbekanntes Klassifizierungsmerkmal " + base::quote(filter.Attribut));
    lines.push_back(
        {std::move(*key), filter.Operator.empty() ? "=" : filter.Operator, filter.Wert});
  }

  auto answer = co_await postJSON("searchDocuments", std::nullopt, encodeSearchLines(lines));
  if (!answer) co_return base::fail(std::move(answer.error()));
  if (!*answer) co_return std::vector<Document>();
  co_return decodeDocuments(**answer);
}

}  // namespace tarvik
