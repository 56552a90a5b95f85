// The steps of tarvik-viewer-check: log in, load the attribute list, and
// with a query search and fetch the first hit's first page image. Each step
// is one line on out: "✓" or "✗", what was done, the masked error of a
// failure and how long the step took. A failed step ends the check.
#pragma once

#include <ostream>
#include <string>

#include "tarvik/client.h"

namespace viewercheck {

// Runs the steps with client from the calling thread (not a loop thread);
// rawQuery is a query as in the viewer's URL, without "?", or "" for no
// search. True when every step passed.
bool runChecks(tarvik::Client& client, const std::string& rawQuery, std::ostream& out);

}  // namespace viewercheck
