// quibo-robot-load: requests per second of a running quibo-robot, one fresh
// connection per request as the chat window makes them, with the spread of
// the requests' latencies.
//   quibo-robot-load [--target 127.0.0.1:7780] [--clients 32] [--requests 20000]
//                    [--path /ajax.php] [--cookies keep|drop]
// With --cookies keep each client sends back the session cookie it was
// given, as a chat window does, so that each is one conversation; with drop
// (the default) every request starts a conversation of its own.
// It prints one line:
//   N requests, A answered, F failed, C clients, S s: R requests/s, p50 X ms, p99 Y ms
// and exits 0 when every request was answered with a 200 and a body.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    if (option == "--target") {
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
      options.requests > 10000000 || options.port < 1 || !options.path.starts_with('/')) {
    return std::nullopt;
  }
  return options;
}

struct LoadResult {
  long answered = 0;
  long failed = 0;
  double seconds = 0;
  std::vector<double> latencies;  // ms, one per request
};

// The requests, spread over the clients, each on a connection of its own.
LoadResult RunLoad(const LoadOptions& options) {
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
      httplib::Headers headers;  // the session cookie, once given and when kept
      for (long n = next++; n < options.requests; n = next++) {
        const auto sent = Clock::now();
        httplib::Client client(options.host, options.port);
        client.set_keep_alive(false);
        const auto res =
            client.Post(options.path, headers, bodies[n % 2], "application/x-www-form-urlencoded");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        (res && res->status == 200 && !res->body.empty() ? answered : failed)++;
        if (res && options.keepCookies && headers.empty() && res->has_header("Set-Cookie")) {
          const std::string cookie = res->get_header_value("Set-Cookie");
          headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));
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
                 "usage: quibo-robot-load [--target HOST:PORT] [--clients 1..1000] "
                 "[--requests N] [--path /PATH] [--cookies keep|drop]\n");
    return 2;
  }
  LoadResult result = RunLoad(*options);
  const double p50 = Percentile(result.latencies, 0.50), p99 = Percentile(result.latencies, 0.99);
  std::printf(
      "%ld requests, %ld answered, %ld failed, %d clients, %.2f s: %.0f requests/s, "
      "p50 %.3f ms, p99 %.3f ms\n",
      options->requests, result.answered, result.failed, options->clients, result.seconds,
      static_cast<double>(result.answered) / result.seconds, p50, p99);
  return result.failed == 0 ? 0 : 1;
}
