// Why a transfer failed, as kivHttp's trace (KIVHTTP_TRACE) tells it: the
// interface itself only says status 0.
#ifndef KIVFETCH_REASON_H
#define KIVFETCH_REASON_H

#include <string>

// Before kivHttpStartup, which reads the variable: unless the user set
// KIVHTTP_TRACE, kivfetch points it at a file of its own, removed when the
// program ends. A trace the user sends to stderr or the debugger is left
// alone, and kivfetch then has no reasons to show.
void TraceForReasons();

// The trace's account of the transfer: the blocking one that just ended, or
// the queued request or download with library id `id`. Like
// "CURLE_COULDNT_CONNECT: Failed to connect to 127.0.0.1 port 1 after 0 ms:
// Couldn't connect to server"; empty when the trace has no line for it.
std::string FailureReason(bool sync, bool download, int id);

#endif
