// Raw TCP clients of a server on 127.0.0.1, for tests that send exactly the
// bytes they mean (a malformed request, a slow one) and see exactly what
// comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quibo::test {

// A blocking TCP connection to 127.0.0.1:`port`, close-on-exec; -1 when it
// cannot be made. The caller closes it.
[[nodiscard]] int ConnectLoopback(int port);

// Connects to 127.0.0.1:`port`, sends `request` and returns everything the
// server sent back until it closed the connection or `patience` ran out
// (what came by then); empty when no connection could be made.
// RawExchange(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n") == "HTTP/1.1 200 OK\r\n..."
[[nodiscard]] std::string RawExchange(int port, std::string_view request,
                                      std::chrono::seconds patience = std::chrono::seconds(60));

// A loopback port nothing listens on at the moment of asking; 0 when none.
[[nodiscard]] int FreeLoopbackPort();

}  // namespace quibo::test
