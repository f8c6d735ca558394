// quibo-robot-load: requests per second of a running quibo-robot, one fresh
// connection per request as the chat window makes them, with the spread of
// the requests' latencies.
//   quibo-robot-load [--target 127.0.0.1:7780|unix:PATH] [--clients 32]
//                    [--requests 20000] [--path /ajax.php] [--cookies keep|drop]
// Each request is written and read by the same few lines of code over TCP
// and over a unix socket, so that the two can be set side by side.
// With --cookies keep each client sends back the session cookie it was
// given, as a chat window does, so that each is one conversation; with drop
// (the default) every request starts a conversation of its own.
// It prints one line:
//   N requests, A answered, F failed, C clients, S s: R requests/s, p50 X ms, p99 Y ms
// and exits 0 when every request was answered with a 200 and a body.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The value at `fraction` (0..1) of the sorted order; 0 for no values.
double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 7780;
  std::string socketPath;  // not empty: the robot's unix socket, and no host or port
  int clients = 32;
  long requests = 20000;
  std::string path = "/ajax.php";
  bool keepCookies = false;
};

// The options given as "--name value" pairs; nothing when one is unknown,
// lacks its value or is out of range.
std::optional<LoadOptions> ParseOptions(int argc, char** argv) {
  LoadOptions options;
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--target" && value.starts_with("unix:")) {
      options.socketPath = value.substr(5);
      if (options.socketPath.empty() ||
          options.socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        return std::nullopt;
      }
    } else if (option == "--target") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      options.host = value.substr(0, colon);
      options.port = std::atoi(value.c_str() + colon + 1);
    } else if (option == "--clients") {
      options.clients = std::atoi(value.c_str());
    } else if (option == "--requests") {
      options.requests = std::atol(value.c_str());
    } else if (option == "--path") {
      options.path = value;
    } else if (option == "--cookies" && (value == "keep" || value == "drop")) {
      options.keepCookies = value == "keep";
    } else {
      return std::nullopt;
    }
  }
  if (options.clients < 1 || options.clients > 1000 || options.requests < 1 ||
      options.requests > 10000000 || (options.socketPath.empty() && options.port < 1) ||
      !options.path.starts_with('/')) {
    return std::nullopt;
  }
  return options;
}

// Where the requests go, resolved once.
struct Target {
  sockaddr_storage address{};
  socklen_t size = 0;
  std::string hostHeader;  // "127.0.0.1:7780"; "localhost" on a unix socket
};

std::optional<Target> ResolveTarget(const LoadOptions& options) {
  Target target;
  if (!options.socketPath.empty()) {
    auto& unixAddress = reinterpret_cast<sockaddr_un&>(target.address);
    unixAddress.sun_family = AF_UNIX;
    std::memcpy(unixAddress.sun_path, options.socketPath.c_str(), options.socketPath.size());
    target.size = sizeof(sockaddr_un);
    target.hostHeader = "localhost";
    return target;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host = options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (getaddrinfo(host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
  target.size = found->ai_addrlen;
  freeaddrinfo(found);
  target.hostHeader = options.host + ":" + std::to_string(options.port);
  return target;
}

struct Answer {
  bool ok = false;     // a 200 with a body
  std::string cookie;  // "name=value" of its Set-Cookie, if any
};

// One request on a connection of its own, read until the robot closes it.
Answer Exchange(const Target& target, const std::string& request) {
  Answer answer;
  const int fd = socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  const timeval patience{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string response;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.size) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t headEnd = response.find("\r\n\r\n");
  answer.ok = response.starts_with("HTTP/1.1 200 ") && headEnd != std::string::npos &&
              headEnd + 4 < response.size();
  for (size_t line = response.find("\r\n"); line != std::string::npos && line < headEnd;
       line = response.find("\r\n", line + 2)) {
    constexpr std::string_view kSetCookie = "Set-Cookie:";
    if (strncasecmp(response.c_str() + line + 2, kSetCookie.data(), kSetCookie.size()) != 0)
      continue;
    const size_t start = response.find_first_not_of(' ', line + 2 + kSetCookie.size());
    answer.cookie = response.substr(start, response.find_first_of(";\r", start) - start);
    break;
  }
  return answer;
}

struct LoadResult {
  long answered = 0;
  long failed = 0;
  double seconds = 0;
  std::vector<double> latencies;  // ms, one per request
};

// The requests, spread over the clients, each on a connection of its own.
LoadResult RunLoad(const LoadOptions& options, const Target& target) {
  // 你好，现在几点？ and 3*(4+5)等于几, alternately, every byte escaped.
  const std::string bodies[] = {
      "para=%E4%BD%A0%E5%A5%BD%EF%BC%8C%E7%8E%B0%E5%9C%A8%E5%87%A0%E7%82%B9%EF%BC%9F",
      "para=%33%2A%28%34%2B%35%29%E7%AD%89%E4%BA%8E%E5%87%A0"};
  std::atomic<long> next{0};
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  // Each client keeps its own latencies (ms); they are pooled once all are done.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(options.clients));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& mine : latencies) {
    threads.emplace_back([&] {
      mine.reserve(static_cast<std::size_t>(options.requests / options.clients + 1));
      std::string cookieLine;  // the session cookie, once given and when kept
      for (long n = next++; n < options.requests; n = next++) {
        const std::string& body = bodies[n % 2];
        const auto sent = Clock::now();
        const Answer answer =
            Exchange(target, "POST " + options.path + " HTTP/1.1\r\nHost: " + target.hostHeader +
                                 "\r\nConnection: close\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\n" +
                                 cookieLine + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        (answer.ok ? answered : failed)++;
        if (options.keepCookies && cookieLine.empty() && !answer.cookie.empty()) {
          cookieLine = "Cookie: " + answer.cookie + "\r\n";
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.answered = answered.load();
  result.failed = failed.load();
  for (const auto& mine : latencies) {
    result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<LoadOptions> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: quibo-robot-load [--target HOST:PORT|unix:PATH] [--clients 1..1000] "
                 "[--requests N] [--path /PATH] [--cookies keep|drop]\n");
    return 2;
  }
  const std::optional<Target> target = ResolveTarget(*options);
  if (!target) {
    std::fprintf(stderr, "quibo-robot-load: cannot resolve %s\n", options->host.c_str());
    return 2;
  }
  LoadResult result = RunLoad(*options, *target);
  const double p50 = Percentile(result.latencies, 0.50), p99 = Percentile(result.latencies, 0.99);
  std::printf(
      "%ld requests, %ld answered, %ld failed, %d clients, %.2f s: %.0f requests/s, "
      "p50 %.3f ms, p99 %.3f ms\n",
      options->requests, result.answered, result.failed, options->clients, result.seconds,
      static_cast<double>(result.answered) / result.seconds, p50, p99);
  return result.failed == 0 ? 0 : 1;
}
