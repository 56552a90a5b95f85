// Host texts as the settings carry them: hostOnly (the link host derived
// from the DMS host), the listener's host:port split and isLocalHost (which
// switches certificate checks off for this machine).
#include <cstdint>
#include <string>

#include "base/ipaddr.h"
#include "base/text.h"
#include "cmd/viewer/program/settings.h"
#include "fuzz/fuzz_input.h"
#include "tarvik/client.h"

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string host = viewer::hostOnly(text);
  const auto parts = base::splitHostPort(text);
  if (parts) {
    require(host == parts->host, "hostOnly is the split's host", text);
    require(host.size() < text.size(), "the split drops at least the colon", text);
    require(parts->host.find(':') == std::string_view::npos || text.starts_with('['),
            "only a bracketed host holds colons", text);
    // Joining the parts again gives the text back.
    const bool bracketed = text.starts_with('[');
    const std::string splitHost(parts->host);
    const std::string joined =
        (bracketed ? "[" + splitHost + "]" : splitHost) + ":" + std::string(parts->port);
    require(joined == text, "host and port join to the text", text);
  } else {
    require(host == text, "an unsplittable text is its own host", text);
  }

  // isLocalHost resolves nothing: only "localhost" in any letter case or an
  // address can name this machine.
  const bool local = tarvik::isLocalHost(text);
  if (base::toLower(text) == "localhost") require(local, "localhost is local", text);
  if (local) {
    const std::string lowered = base::toLower(text);
    require(lowered.find("localhost") != std::string::npos ||
                lowered.find_first_of("0123456789:") != std::string::npos,
            "only localhost or an address is local", text);
  }
  return 0;
}
