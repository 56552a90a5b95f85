/*
 * Builds one HTTP/1.1 request by appending to a single string in wire order: request line, header
 * fields, blank line, body. The hop's origin supplies host, port and login, and its target decides
 * whether the request line carries the whole URL for a proxy. Arguments are copied in unchanged,
 * so they must arrive already encoded.
 */
#include "tarvik/request_bytes.h"

#include "tarvik/content_coding.h"
#include "tarvik/transport.h"

namespace tarvik {

std::string requestBytes(const Hop& hop, std::string_view method,
                         const std::optional<std::string>& body, std::string_view contentType,
                         std::string_view cookies) {
  const Origin& origin = *hop.origin;
  const HopTarget& target = origin.target;
  std::string out;
  out.reserve(256 + origin.text.size() + hop.path.size() + (hop.query ? hop.query->size() : 0) +
              (body ? body->size() : 0));
  out += method;
  out += ' ';
  if (target.absoluteForm()) {
    out += origin.scheme;
    out += "://";
    out += origin.encodedHostAndPort;
  }
  out += hop.path.empty() ? std::string_view("/") : std::string_view(hop.path);
  if (hop.query) {
    out += '?';
    out += *hop.query;
  }
  out += " HTTP/1.1\r\nHost: ";
  out += origin.encodedHost;
  const std::string_view port = origin.port;
  // Host names the port only where it differs from the scheme's own: https with 443 leaves it out,
  // https with 80 writes ":80".
  const bool defaultPort =
      port.empty() || (target.https && port == "443") || (!target.https && port == "80");
  if (!defaultPort) {
    out += ':';
    out += port;
  }
  out += "\r\nUser-Agent: ";
  out += kUserAgent;
  out += "\r\nAccept: */*\r\nAccept-Encoding: ";
  out += kAcceptEncoding;
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  // A POST without a body still states length 0; a GET without one sends no length at all.
  if (body || method == "POST") {
    out += "Content-Length: ";
    out += std::to_string(body ? body->size() : 0);
    out += "\r\n";
  }
  if (!cookies.empty()) {
    out += "Cookie: ";
    out += cookies;
    out += "\r\n";
  }
  if (origin.login) {
    out += "Authorization: ";
    out += basicAuthorization(origin.login->first, origin.login->second);
    out += "\r\n";
  }
  // absoluteForm() has to be tested first, because the proxy is dereferenced right after it.
  if (target.absoluteForm() && target.proxy->credentials) {
    const auto& [user, password] = *target.proxy->credentials;
    out += "Proxy-Authorization: ";
    out += basicAuthorization(user, password);
    out += "\r\n";
  }
  out += "\r\n";
  if (body) out += *body;
  return out;
}

}  // namespace tarvik
