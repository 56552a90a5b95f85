// Decoding of the DMS's answers to classifyAttributes and searchDocuments,
// after the JSON reader: the shapes the client accepts, and an error for
// every other one. Used by the search; open to tests and fuzzers, since
// these answers are outside input.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarvik/types.h"

namespace tarvik {

// The classifyAttributes answer: an object of internal key -> display name
// (a string, or null for an empty name); null as a whole is no attribute.
base::Result<AttributeList> decodeAttributeList(const boost::json::value& answer);

// The searchDocuments answer: an array of hits (objects, member names
// matched regardless of letter case, or null for a hit with id 0), or null
// for none. Any hit that does not decode fails the whole answer.
base::Result<std::vector<Document>> decodeDocuments(const boost::json::value& answer);

}  // namespace tarvik
