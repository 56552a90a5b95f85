// One DMS exchange from the request to the final answer: redirects, and
// for each hop a connection (an idle one of the loop's pool, else a new
// one), the request written and the answer read, its cookies stored, its
// body counted in the answer budget and decoded. One coroutine does the
// waiting; what happens between the waits is plain functions of the
// exchange's state. The exchange's deadline cancels whatever it waits on
// (see deadline.h).
#pragma once

#include <memory>

#include "base/error.h"
#include "runtime/event_loops.h"
#include "tarvik/transport.h"

namespace tarvik {

struct TransportCore;

// The exchange for request on the loop of the awaiting coroutine, which
// must be one of core's loops; otherwise it fails at once (see
// Transport::perform for the errors).
runtime::Task<base::Result<HttpAnswer>> runExchange(std::shared_ptr<TransportCore> core,
                                                    HttpRequest request);

}  // namespace tarvik
