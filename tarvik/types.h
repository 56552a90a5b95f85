// The records that cross the boundary between the DMS client and its callers:
// a search criterion (Filter), a search hit (Document), and the search line as
// it is sent to the DMS.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {

// One search criterion as the caller hands it over.
struct Filter {
  std::string Attribut;  // display name or internal key, any letter case
  std::string Wert;      // searched value, passed on unchanged
  std::string Operator;  // DMS search operator; empty means "="
};

// One search hit as the DMS returns it.
struct Document {
  int64_t DocID = 0;  // 0 when the DMS sent no "docId" or null
  std::map<std::string, boost::json::value> ClassifyAttributes;  // as the DMS sent them
};

// The DMS's attribute list: internal key and display name, in the order of
// its answer.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// One criterion as sent to the DMS: {"classifyAttribut","searchOperator","searchValue"}.
struct searchLine {
  std::string ClassifyAttribut;
  std::string SearchOperator;
  std::string SearchValue;
};

}  // namespace tarvik
