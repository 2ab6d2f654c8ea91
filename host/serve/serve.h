// `docreg serve`: the register on the office's network. A page and an HTTP API on which the
// clerks sign in, export a selection in a process of its own, watch it and download the workbook
// (service.h); the exports run and wait in exports.h.
#pragma once

#include "host/serve/serve_options.h"
#include "host/serve/service.h"

namespace host::serve {

// Serves until SIGTERM, SIGINT or SIGHUP: then it takes no new export, lets the running ones
// finish within the grace period, closes those still running as their clerks would (the rows
// so far are saved, for their downloads until the service ends), and returns 0. Raises
// UsageError for a listen on another address than loopback without TLS, HostError when it
// cannot start (a certificate that cannot be read, an address in use, a registry that is not
// there).
int RunServe(const ServeOptions& options, const ExportCheck& check);

}  // namespace host::serve
