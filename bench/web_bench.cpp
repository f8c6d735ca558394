// WebRequest on loopback beside a bare libcurl request: the same 40-byte
// POST to the same server, a fresh handle and connection each time, as the
// chat exchange makes it. Median latency from alternated requests, and
// instructions per request from callgrind runs of this program's client.
//
//   web_bench [--json=PATH] [--smoke]
//   web_bench --serve                           answers every request "ok"
//   web_bench --client ours|bare|same URL REQUESTS   one client alone, for callgrind
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/callgrind.h"
#include "bench/report.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "web/request_rules.h"
#include "web/web_request.h"

namespace quibo::bench {
namespace {

// 40 bytes, a short chat message: "hello你好，在吗" in GBK, escaped.
constexpr char kBody[] = "para=hello%C4%E3%BA%C3%A3%AC%D4%DA%C2%F0";
static_assert(sizeof kBody - 1 == 40);

bool OursRequest(const std::string& url) {
  return !WebRequest(url, WebMethod::kPost, kBody).empty();
}

std::size_t Keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// How libcurl's users make a one-off POST; with `sameLines`, it sends the
// header lines WebRequest sends, byte for byte, so the two differ only in
// what our layer does around libcurl.
bool BareRequest(const std::string& url, bool sameLines) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string body;
  curl_slist* lines = nullptr;
  if (sameLines) {
    const std::string referer = "Referer: " + url;
    for (const char* line : {referer.c_str(), "Accept: */*", "Accept-Language: zh-cn",
                             "Content-Type: application/x-www-form-urlencoded"}) {
      lines = curl_slist_append(lines, line);
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kDefaultAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(curl) == CURLE_OK && !body.empty();
  curl_easy_cleanup(curl);
  curl_slist_free_all(lines);
  return ok;
}

int Serve() {
  test::LoopbackServer server(test::ReplyInTurn({test::OkReply("ok")}));
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  // Serves until the benchmark ends us.
  for (;;) pause();
}

bool Request(const std::string& who, const std::string& url) {
  if (who == "ours") return OursRequest(url);
  return BareRequest(url, who == "same");
}

int Client(const std::string& who, const std::string& url, long requests) {
  for (long i = 0; i < requests; ++i) {
    if (!Request(who, url)) return 1;
  }
  return 0;
}

// The clients compared, in the order of every per-client array below.
constexpr const char* kClients[] = {"ours", "bare", "same"};
constexpr std::size_t kClientCount = std::size(kClients);

// Each client's latencies (us), and its instructions per request.
struct Measurements {
  std::vector<double> latencies[kClientCount];
  double instructions[kClientCount] = {};
};

// The url of the serving copy of this program once it has said its port;
// nothing (the reason printed) when it did not start.
std::optional<std::string> ServerUrl(test::ChildProcess& server) {
  const auto ready = server.WaitForLine(
      [](const std::string& l) { return l.rfind("port ", 0) == 0; }, std::chrono::seconds(30));
  if (!ready) {
    std::fprintf(stderr, "web_bench: the server did not start\n%s\n", server.Transcript().c_str());
    return std::nullopt;
  }
  return "http://127.0.0.1:" + ready->substr(5) + "/ajax.php";
}

// Alternates the clients request by request, so all see the same machine
// load; the first rounds warm caches and are not counted. False when a
// request failed.
bool MeasureLatencies(const std::string& url, bool smoke, Measurements& out) {
  const int warm = smoke ? 1 : 100, rounds = smoke ? 3 : 3000;
  for (int i = 0; i < warm + rounds; ++i) {
    for (std::size_t who = 0; who < kClientCount; ++who) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = Request(kClients[who], url);
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      if (!ok) {
        std::fprintf(stderr, "web_bench: a request failed\n");
        return false;
      }
      if (i >= warm) out.latencies[who].push_back(us);
    }
  }
  return true;
}

// Each client alone under callgrind: the difference between two runs that
// differ only in the number of requests cancels start-up and first-use
// costs. False when a run failed.
bool MeasureInstructions(const std::string& self, const std::string& url, bool smoke,
                         Measurements& out) {
  const long fewer = smoke ? 1 : 20, more = smoke ? 2 : 120;
  for (std::size_t who = 0; who < kClientCount; ++who) {
    const std::string client = kClients[who];
    const auto perRequest = CallgrindInstructionsPerUnit(
        [&](long n) {
          return std::vector<std::string>{self, "--client", client, url, std::to_string(n)};
        },
        fewer, more);
    if (!perRequest) return false;
    out.instructions[who] = *perRequest;
  }
  return true;
}

// Our request against libcurl's bare one and against libcurl sending the
// same header lines, in latency and in instructions.
std::vector<Row> ComparisonRows(const Measurements& m) {
  const double ours = Median(m.latencies[0]), bare = Median(m.latencies[1]),
               same = Median(m.latencies[2]);
  const double oursIr = m.instructions[0], bareIr = m.instructions[1], sameIr = m.instructions[2];
  const std::string bareName = "libcurl, fresh handle", sameName = "libcurl, same lines";
  return {
      {"WebRequest POST 40 B, median latency", "us", ours, bare, bareName, ours / bare, 1.15,
       Better::kLower},
      // Information: the request's own header lines (agent, Referer,
      // Accept-Language...) cost libcurl's formatter about 80 instructions a
      // byte, which a bare request never pays; the budget is on the row
      // against libcurl sending the same lines.
      {"WebRequest POST 40 B, instructions", "Ir/req", oursIr, bareIr, bareName, oursIr / bareIr,
       1.2, Better::kLower, true},
      // What our layer adds beside libcurl formatting the same lines.
      {"WebRequest POST 40 B, median latency", "us", ours, same, sameName, ours / same, 1.15,
       Better::kLower},
      {"WebRequest POST 40 B, instructions", "Ir/req", oursIr, sameIr, sameName, oursIr / sameIr,
       1.2, Better::kLower},
  };
}

int Measure(int argc, char** argv, bool smoke) {
  const std::string self = OwnExecutable();
  test::ChildProcess server({self, "--serve"});
  const std::optional<std::string> url = ServerUrl(server);
  if (!url) return 2;
  Measurements measured;
  if (!MeasureLatencies(*url, smoke, measured)) return 2;
  if (!MeasureInstructions(self, *url, smoke, measured)) return 2;
  if (smoke) {
    std::printf("measured %zu requests each and ran the clients under callgrind\n",
                measured.latencies[0].size());
    return 0;
  }
  return Publish(ComparisonRows(measured), JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  curl_global_init(CURL_GLOBAL_ALL);
  int result = 2;
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) {
    result = Serve();
  } else if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
    result = Client(argv[2], argv[3], std::atol(argv[4]));
  } else {
    result = Measure(argc, argv, SmokeRun(argc, argv));
  }
  curl_global_cleanup();
  return result;
}
