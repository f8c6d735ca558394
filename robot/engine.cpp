#include "robot/engine.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace quibo::robot {
namespace {

using Json = nlohmann::json;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global state, set up once before the first handle.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// This thread's handle: its connections to the engine stay open between
// messages.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, CurlDeleter> handle;
  if (!handle && CurlReady()) handle.reset(curl_easy_init());
  return handle.get();
}

struct Received {
  std::string body;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto& received = *static_cast<Received*>(target);
  const size_t n = size * count;
  if (received.body.size() + n > kLargestEngineAnswer) {
    received.tooLarge = true;
    return 0;  // ends the transfer
  }
  received.body.append(data, n);
  return n;
}

// A proxy from the environment may serve a hosted engine, never one on
// this machine; the user's own exceptions still hold.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string hosts = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* more = std::getenv(name);
      if (more != nullptr && more[0] != '\0') {
        hosts += ",";
        hosts += more;
        break;
      }
    }
    return hosts;
  }();
  return list;
}

// Set once the robot is stopping: requests in flight end at their next
// progress call, so that no engine keeps the robot from exiting.
std::atomic<bool> abandoned{false};

int ContinueUnlessAbandoned(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abandoned.load(std::memory_order_relaxed) ? 1 : 0;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void PrepareEngineRequests() {
  (void)CurlReady();
}

void AbandonEngineRequests() {
  abandoned.store(true, std::memory_order_relaxed);
}

std::string ChatCompletionsUrl(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/v1")) return std::string(base) + "/chat/completions";
  return std::string(base) + "/v1/chat/completions";
}

std::string UrlForLog(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const size_t at = url.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  return std::string(url.substr(0, hostStart)) + "***" + std::string(url.substr(at));
}

std::string ChatRequestBody(std::string_view model, const std::vector<EngineMessage>& messages) {
  Json list = Json::array();
  for (const EngineMessage& message : messages) {
    list.push_back({{"role", message.role}, {"content", message.content}});
  }
  const Json body = {{"model", model}, {"messages", std::move(list)}, {"stream", false}};
  // Texts are valid UTF-8 by the time they get here; a stray byte must still
  // not throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

EngineReply ReadChatReply(std::string_view body) {
  const Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return {std::nullopt, "the answer is not JSON"};
  const Json* content = nullptr;
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
      !answer["choices"].empty()) {
    const Json& choice = answer["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content")) {
      content = &choice["message"]["content"];
    }
  }
  if (content == nullptr || !content->is_string()) {
    return {std::nullopt, "the answer has no choices[0].message.content string"};
  }
  std::string text = content->get_ref<const std::string&>();
  // Control characters ("\u0000" and the like) have no place in a chat line.
  std::erase_if(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
  });
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {std::nullopt, "the answer's content is empty"};
  const size_t last = text.find_last_not_of(" \t\n");
  return {CutAtCharacter(text.substr(first, last - first + 1), kLongestEngineReply), ""};
}

std::string CutAtCharacter(std::string text, size_t most) {
  if (text.size() <= most) return text;
  size_t end = most;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  text.resize(end);
  return text;
}

EngineReply AskEngine(const EngineSettings& engine, const std::vector<EngineMessage>& messages) {
  CURL* curl = ThreadHandle();
  if (curl == nullptr) return {std::nullopt, "libcurl could not be set up"};
  curl_easy_reset(curl);

  const std::string url = ChatCompletionsUrl(engine.url);
  const std::string body = ChatRequestBody(engine.model, messages);
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer != nullptr) {
      (void)headers.release();
      headers.reset(longer);
    }
  };
  addHeader("Content-Type: application/json");
  addHeader("Accept: application/json");
  addHeader("Expect:");  // no interim "100 Continue" round trip for larger bodies
  if (!engine.key.empty()) addHeader("Authorization: Bearer " + engine.key);

  Received received;
  char error[CURL_ERROR_SIZE] = "";
  const long limitMs = static_cast<long>(engine.timeLimit.count());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: workers are threads
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, NoProxyList().c_str());
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ContinueUnlessAbandoned);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  if (abandoned.load(std::memory_order_relaxed)) return {std::nullopt, "the robot is stopping"};
  const CURLcode result = curl_easy_perform(curl);
  // The header list dies with this call; the handle must not point at it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (received.tooLarge) {
    return {std::nullopt,
            "the answer is larger than " + std::to_string(kLargestEngineAnswer / 1024) + " KiB"};
  }
  if (result != CURLE_OK) {
    return {std::nullopt, std::string(error[0] != '\0' ? error : curl_easy_strerror(result))};
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return {std::nullopt, "the engine answered HTTP " + std::to_string(status)};
  }
  return ReadChatReply(received.body);
}

}  // namespace quibo::robot
