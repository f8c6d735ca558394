/*
 * Opens plain TCP connections to 127.0.0.1. For RawExchange it sends a whole request and collects
 * the reply until the server closes or a deadline passes. Loopback builds the address used both
 * for connecting and for probing ports, and SendAll and ReadUntilClosed retry calls interrupted by
 * signals.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quibo::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a send of 0
// bytes is also taken as failure, so the loop cannot spin.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything `fd` delivers until the peer closes it, an error, or `deadline`.
std::string ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string received;
  char buffer[4096];
  for (;;) {
    // The time left is recomputed each round and clamped at 0, so a passed deadline makes poll
    // return at once and the loop ends with what came.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(
        &readable, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(int port, std::string_view request, std::chrono::seconds patience) {
  // The deadline is fixed before connecting, so time spent connecting and sending leaves less for
  // reading; when sending fails the response stays empty.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string response;
  if (SendAll(fd, request)) response = ReadUntilClosed(fd, deadline);
  close(fd);
  return response;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Binding to port 0 lets the kernel choose a free port, read back with getsockname; once fd is
  // closed nothing holds it, so another socket may take it before the caller binds.
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace quibo::test
