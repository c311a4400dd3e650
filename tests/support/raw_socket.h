// Test fixture: the few plain socket calls the stand-in peers need, kept
// apart from the program's own socket layer so a test never checks that
// layer against itself. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport::raw {

using Sock = std::intptr_t;
constexpr Sock kNoSock = -1;

// A connected TCP socket to host:port (a non-zero `rcvbuf` is set before
// connecting), or kNoSock.
Sock connectTo(const std::string& host, int port, int rcvbuf);
// A socket listening on the numeric address `host` at *port, or at a port
// the system picks when *port is 0 (written back to *port), or kNoSock.
// The port is bound exclusively (no address reuse).
Sock listenOn(const std::string& host, int backlog, int* port);
// True when `s` has something to read (or a connection to accept, or an
// end) within `ms` milliseconds.
bool waitReadable(Sock s, int ms);
Sock acceptOne(Sock listener);
// As recv/send: bytes moved, 0 at the end of the stream, negative on failure.
long recvSome(Sock s, void* buf, size_t n);
long sendSome(Sock s, const void* buf, size_t n);
void closeSock(Sock s);

}  // namespace testsupport::raw
