#include "app/platform/socket_owners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/whole_file.h"

namespace quibo {
namespace {

constexpr std::string_view kListening = "0A";  // TCP_LISTEN, as the table writes it

// A table's local address ("0100007F" or 32 digits for IPv6): each group of
// eight digits is one 32-bit word of the address in this machine's byte order.
std::optional<std::array<std::uint32_t, 4>> ParseAddress(std::string_view hex, bool ipv6) {
  std::array<std::uint32_t, 4> words{};
  const std::size_t count = ipv6 ? 4 : 1;
  if (hex.size() != 8 * count) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const char* first = hex.data() + 8 * i;
    if (std::from_chars(first, first + 8, words[i], 16).ptr != first + 8) return std::nullopt;
  }
  return words;
}

// `address` (text) as the table would hold it; nothing when it is not of that family.
std::optional<std::array<std::uint32_t, 4>> TableForm(const std::string& address, bool ipv6) {
  std::array<std::uint32_t, 4> words{};
  unsigned char bytes[16] = {};
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return std::nullopt;
  std::memcpy(words.data(), bytes, ipv6 ? 16 : 4);
  return words;
}

bool IsAnyAddress(const std::array<std::uint32_t, 4>& words) {
  return words == std::array<std::uint32_t, 4>{};
}

// The whitespace-separated fields of one row of the table.
std::vector<std::string_view> Fields(std::string_view row) {
  std::vector<std::string_view> fields;
  for (std::size_t at = row.find_first_not_of(' '); at != std::string_view::npos;) {
    const std::size_t end = row.find(' ', at);
    fields.push_back(row.substr(at, end - at));
    at = end == std::string_view::npos ? end : row.find_first_not_of(' ', end);
  }
  return fields;
}

// The addresses a connection to `host` may go to, as text.
std::vector<std::string> AddressesOf(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

std::vector<uid_t> ListenerOwnersIn(std::string_view table, bool ipv6,
                                    const std::vector<std::string>& addresses, int port) {
  std::vector<std::array<std::uint32_t, 4>> wanted;
  for (const std::string& address : addresses) {
    if (const auto form = TableForm(address, ipv6)) wanted.push_back(*form);
    // An IPv6 socket may take IPv4 connections too, at ::ffff:a.b.c.d.
    if (ipv6) {
      if (const auto form = TableForm("::ffff:" + address, true)) wanted.push_back(*form);
    }
  }
  std::vector<uid_t> owners;
  for (std::size_t start = table.find('\n'); start != std::string_view::npos;) {
    const std::size_t end = table.find('\n', start + 1);
    const std::vector<std::string_view> fields = Fields(table.substr(start + 1, end - start - 1));
    start = end;
    // sl, local address:port, remote, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || fields[3] != kListening) continue;
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    int rowPort = 0;
    const std::string_view portHex = fields[1].substr(colon + 1);
    if (std::from_chars(portHex.data(), portHex.data() + portHex.size(), rowPort, 16).ptr !=
            portHex.data() + portHex.size() ||
        rowPort != port) {
      continue;
    }
    const auto address = ParseAddress(fields[1].substr(0, colon), ipv6);
    if (!address) continue;
    bool reachable = IsAnyAddress(*address);
    for (const auto& w : wanted) reachable |= *address == w;
    uid_t uid = 0;
    if (!reachable ||
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ptr !=
            fields[7].data() + fields[7].size()) {
      continue;
    }
    owners.push_back(uid);
  }
  return owners;
}

std::vector<uid_t> ListenerOwners(const std::string& host, int port) {
  const std::vector<std::string> addresses = AddressesOf(host);
  std::vector<uid_t> owners;
  for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    const std::optional<std::string> table = ReadWholeFile(path);
    if (!table) continue;
    for (const uid_t uid : ListenerOwnersIn(*table, ipv6, addresses, port)) owners.push_back(uid);
  }
  return owners;
}

}  // namespace quibo
