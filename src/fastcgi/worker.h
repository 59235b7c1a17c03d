#pragma once
// The resident side of the binary: when it is started on a listening
// socket it is a FastCGI responder serving request after request, one at a
// time, until a stop signal.
//
// A process is told it is a responder by what it is given, not by an
// option: a web server's process manager (or spawn-fcgi) starts it with
// the listening socket as descriptor 0; systemd's socket activation passes
// it as descriptor 3 (LISTEN_FDS=1 and LISTEN_PID its own pid).
//
// Signals: SIGTERM, SIGINT and SIGHUP ask it to stop. They are blocked
// while a request is served and delivered only while the worker waits for
// the next, so the request in hand always finishes; SIGPIPE is ignored, so
// a web server that goes away ends only the request it was sending.
//
// With FOLVANE_WORKERS=N in its environment the process started on the
// socket forks N workers on it and starts a new one for each that dies
// other than by a stop; a stop signal is passed on to them, and the
// process exits once they have.

#include <cstdint>
#include <functional>

#include "gateway/request_record.h"
#include "gateway/response_sink.h"

namespace folvane {

// The listening socket this process was started on, or -1 for a CGI
// request.
int FastCgiListener(const EnvMap& env);

// Serves one request: its parameters, its body, its STDOUT and STDERR
// streams. Returns the application status for END_REQUEST.
using FcgiRequestHandler =
    std::function<uint32_t(const EnvMap& params, BodySource& body,
                           OutputChannel& out, OutputChannel& err)>;

// Serves connections on listener until a stop signal (or, with
// FOLVANE_WORKERS, supervises workers that do). Returns the process's exit
// status. A failure that ends the process is told on err, dated.
int RunFastCgi(int listener, const EnvMap& env,
               const FcgiRequestHandler& handler,
               const std::function<void(const std::string&)>& report);

}  // namespace folvane
