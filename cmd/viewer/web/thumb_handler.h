// The /thumb endpoint: one page image of one DMS document, passed through
// byte for byte with a sniffed content type, or a short German plain-text
// error. The page script uses it to probe for, show and switch pages.
#pragma once

#include <memory>

#include "cmd/viewer/access/link_signature.h"
#include "cmd/viewer/operations/metrics.h"
#include "httpd/message.h"
#include "tarvik/client.h"

namespace viewer {

// The handler for /thumb?doc=<id>&page=<n>&height=<h>. It reads only the
// query: "doc" must be a document id above 0, else the answer is 400
// "Parameter doc fehlt" and the DMS is not asked; "page" and "height" fall
// back to 1 and 1080. Every failure of the DMS is logged and answered 404
// "Seite nicht verfügbar"; success is status 200 with the DMS's bytes and
// "Cache-Control: private, max-age=300". Every answer, success or error,
// carries "Content-Security-Policy: default-src 'none'; img-src 'self' data:;
// style-src 'unsafe-inline'; sandbox" and "X-Content-Type-Options: nosniff":
// the DMS's bytes may be anything, and an answer opened as a document must
// run nothing. With metrics, each answer is counted by status with its time.
//
// With linkKeys, the query must also carry "exp" and "cred", the credential
// a signed page made for this doc (link_signature.h), and the time must not
// be past exp; else the answer is 403 "Link ungültig oder abgelaufen." and
// the DMS is not asked. The image is then kept by the browser no longer
// than until exp.
httpd::Handler makeThumbHandler(std::shared_ptr<tarvik::Client> client,
                                std::shared_ptr<ViewerMetrics> metrics = nullptr,
                                LinkKeys linkKeys = {});

}  // namespace viewer
