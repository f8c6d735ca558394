/*
 * Finds which local processes listen on a TCP host and port by reading /proc/net/tcp and tcp6. It
 * matches each LISTEN row's address against the host's resolved addresses or the wildcard, then
 * keeps the row's uid and socket inode. OwnProcessesHoldingSocket maps an inode back to this
 * user's processes through their /proc fd links. IsOwnRobotProcess checks a pid's owner and
 * executable name. PeerOfUnixSocket reads a Unix socket peer's credentials. ListenersIn works on
 * table text alone, so it can be fed a captured table.
 */
#include "base/socket_owners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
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
  // IPv4 needs exactly 8 digits and IPv6 exactly 32. Anything else is not an address row.
  if (hex.size() != 8 * count) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const char* first = hex.data() + 8 * i;
    // Each group must parse fully as hex. A stray character rejects the row.
    if (std::from_chars(first, first + 8, words[i], 16).ptr != first + 8) return std::nullopt;
  }
  return words;
}

// `address` (text) as the table would hold it; nothing when it is not of that family.
std::optional<std::array<std::uint32_t, 4>> TableForm(const std::string& address, bool ipv6) {
  std::array<std::uint32_t, 4> words{};
  unsigned char bytes[16] = {};
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return std::nullopt;
  // Copying the raw network-order bytes into the words gives the same in-memory layout the table's
  // host-order words describe. The two compare word for word.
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
    // Runs of spaces separate fields, and leading or trailing spaces yield no empty field.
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
  // A host that does not resolve yields no addresses. Only wildcard listeners can then match.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Addresses that do not convert are skipped.
    if (inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

// Whether `text` is a whole number in `base` that fits `out`.
template <typename Number>
bool ParsesWhole(std::string_view text, Number& out, int base) {
  // An empty field or trailing characters fail, so "1F90x" is rejected.
  return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), out, base).ptr ==
                              text.data() + text.size();
}

// Whether process `pid` runs as this process's user.
bool IsOwnProcess(pid_t pid) {
  struct stat info {};
  // A process that has vanished fails stat and counts as not this user's.
  return stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == geteuid();
}

}  // namespace

std::vector<Listener> ListenersIn(std::string_view table, bool ipv6,
                                  const std::vector<std::string>& addresses, int port) {
  std::vector<std::array<std::uint32_t, 4>> wanted;
  for (const std::string& address : addresses) {
    if (const auto form = TableForm(address, ipv6)) wanted.push_back(*form);
    // An IPv6 socket may take IPv4 connections too, at ::ffff:a.b.c.d.
    if (ipv6) {
      if (const auto form = TableForm("::ffff:" + address, true)) wanted.push_back(*form);
    }
  }
  std::vector<Listener> listeners;
  // Starting at the first newline skips the header line.
  for (std::size_t start = table.find('\n'); start != std::string_view::npos;) {
    const std::size_t end = table.find('\n', start + 1);
    // For the last row end is npos; substr clamps the length, and an empty final row has no
    // fields.
    const std::vector<std::string_view> fields = Fields(table.substr(start + 1, end - start - 1));
    start = end;
    // sl, local address:port, remote, state, queues, timer, retransmits, uid,
    // timeout, inode, ...
    if (fields.size() < 10 || fields[3] != kListening) continue;
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    int rowPort = 0;
    const std::string_view portHex = fields[1].substr(colon + 1);
    // The port is hex. "0100007F:1F90" gives 0x1F90, which is 8080.
    if (!ParsesWhole(portHex, rowPort, 16) || rowPort != port) continue;
    const auto address = ParseAddress(fields[1].substr(0, colon), ipv6);
    if (!address) continue;
    bool reachable = IsAnyAddress(*address);
    for (const auto& w : wanted) reachable |= *address == w;
    Listener listener;
    // Field 7 is the owner's uid and field 9 the socket's inode, both decimal. A row where either
    // fails to parse is skipped.
    if (!reachable || !ParsesWhole(fields[7], listener.owner, 10) ||
        !ParsesWhole(fields[9], listener.inode, 10)) {
      continue;
    }
    listeners.push_back(listener);
  }
  return listeners;
}

std::vector<uid_t> ListenerOwnersIn(std::string_view table, bool ipv6,
                                    const std::vector<std::string>& addresses, int port) {
  std::vector<uid_t> owners;
  for (const Listener& listener : ListenersIn(table, ipv6, addresses, port)) {
    owners.push_back(listener.owner);
  }
  return owners;
}

std::vector<Listener> ListenersAt(const std::string& host, int port) {
  const std::vector<std::string> addresses = AddressesOf(host);
  std::vector<Listener> listeners;
  // IPv4 and IPv6 listeners are gathered into one list, IPv4 first.
  for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    const std::optional<std::string> table = ReadWholeFile(path);
    // A table that cannot be read, as on a system without IPv6, is skipped.
    if (!table) continue;
    for (const Listener& listener : ListenersIn(*table, ipv6, addresses, port)) {
      listeners.push_back(listener);
    }
  }
  return listeners;
}

std::vector<pid_t> OwnProcessesHoldingSocket(ino_t inode) {
  // A socket descriptor's /proc link reads as socket:[inode].
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::vector<pid_t> holders;
  std::error_code error;
  // If /proc cannot be listed, the loop does not run and no holders are returned.
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    pid_t pid = 0;
    const std::string name = process.path().filename().string();
    // Only numeric entries owned by this user are searched.
    if (!ParsesWhole(name, pid, 10) || !IsOwnProcess(pid)) continue;
    std::error_code unreadable;  // a process may end while it is looked at
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code gone;
      // A link that cannot be read gives an empty path, which never matches.
      if (std::filesystem::read_symlink(fd.path(), gone).string() == wanted) {
        holders.push_back(pid);
        // Each process is listed once, however many descriptors it has for the socket.
        break;
      }
    }
  }
  return holders;
}

bool IsOwnRobotProcess(pid_t pid) {
  if (!IsOwnProcess(pid)) return false;
  std::error_code error;
  std::string program =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  // A program replaced on disk while it runs still is the program it was.
  if (const std::string deleted = " (deleted)"; program.ends_with(deleted)) {
    program.resize(program.size() - deleted.size());
  }
  // The error check follows the stripping; a failed read leaves program empty and returns false.
  return !error && std::filesystem::path(program).filename() == "quibo-robot";
}

std::optional<Peer> PeerOfUnixSocket(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED gives the peer's pid and uid from when it connected. A failed call or a pid that
  // is not positive gives no peer.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  return Peer{credentials.pid, credentials.uid};
}

std::vector<uid_t> ListenerOwners(const std::string& host, int port) {
  std::vector<uid_t> owners;
  for (const Listener& listener : ListenersAt(host, port)) owners.push_back(listener.owner);
  return owners;
}

}  // namespace quibo
