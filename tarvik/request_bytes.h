// The bytes of one DMS request as they go on the wire: the request line for
// the hop (the whole URL through an HTTP proxy for plain http), the header
// fields of the transport, the caller's Content-Type, the cookies that
// apply, the logins, the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarvik/origin.h"

namespace tarvik {

std::string requestBytes(const Hop& hop, std::string_view method,
                         const std::optional<std::string>& body, std::string_view contentType,
                         std::string_view cookies);

}  // namespace tarvik
