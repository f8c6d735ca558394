#include "robot/engine.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "robot/engine_error.h"
#include "robot/event_stream.h"
#include "text/ascii.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Appends `line` to `headers`; a list that cannot grow stays as it was.
void AddHeader(HeaderList& headers, const std::string& line) {
  curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
  if (longer != nullptr) {
    (void)headers.release();
    headers.reset(longer);
  }
}

// libcurl's global state, set up once before the first handle.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// This thread's handles: its connections to the engine, kept by the multi
// handle, stay open between messages. The transfer is driven by hand so that
// the limits and the taker are looked at every tenth of a second.
struct ThreadHandles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, CurlDeleter> easy;
  // When the last answer ended, how long its connection may stay idle, and
  // its socket (watched for the engine closing it first).
  std::optional<Clock::time_point> idleSince;
  std::chrono::milliseconds keep = kEngineIdleKeep;
  curl_socket_t socket = CURL_SOCKET_BAD;
};

thread_local ThreadHandles threadHandles;

ThreadHandles* Handles() {
  ThreadHandles& handles = threadHandles;
  if (!handles.multi && CurlReady()) {
    handles.multi.reset(curl_multi_init());
    handles.easy.reset(curl_easy_init());
    // One idle connection a thread at most: the engine's sockets stay
    // bounded by the answer threads.
    if (handles.multi) curl_multi_setopt(handles.multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  }
  return handles.multi && handles.easy ? &handles : nullptr;
}

// How long the engine keeps an idle connection by its "Keep-Alive:
// timeout=N" header, less half a second; the robot's own bound otherwise.
std::chrono::milliseconds IdleKeepFor(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Keep-Alive", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return kEngineIdleKeep;
  }
  const std::string_view value = header->value;
  const size_t at = value.find("timeout=");
  if (at == std::string_view::npos) return kEngineIdleKeep;
  long seconds = 0;
  for (size_t i = at + 8; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    seconds = std::min(seconds * 10 + (value[i] - '0'), 3600L);
  }
  const auto engines = std::chrono::milliseconds(seconds * 1000 - 500);
  return std::clamp(engines, std::chrono::milliseconds(0), kEngineIdleKeep);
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
// look at it, so that no engine keeps the robot from exiting.
std::atomic<bool> abandoned{false};

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// What one answer's transfer has brought so far.
struct Transfer {
  CURL* handle = nullptr;
  const ReplyTaker* taker = nullptr;
  enum class Kind { kUnknown, kJson, kEvents } kind = Kind::kUnknown;
  std::string body;  // an answer in one piece
  EventStream events;
  ShapedReply shaped{.most = kLongestEngineReply};
  std::string said;                           // the reply passed on so far
  std::optional<Clock::time_point> lastPart;  // when the last part went on
  std::optional<Clock::time_point> complete;  // when the answer was known to be whole
  std::string cause;                          // why the answer failed
  long refusedWith = 0;                       // a status other than 2xx
};

// At the answer's first bytes: a status other than 2xx fails it (its body
// is read for the engine's words), and the answer is a stream of events or
// one JSON body.
bool BeginAnswer(Transfer& transfer, std::string_view first) {
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer.refusedWith = status;
    transfer.kind = Transfer::Kind::kJson;
    return true;
  }
  const char* type = nullptr;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_TYPE, &type);
  const std::string_view named = type != nullptr ? type : "";
  const bool events = named.empty() ? first.starts_with("data:") || first.starts_with(':')
                                    : StartsWithIgnoringAsciiCase(named, "text/event-stream");
  transfer.kind = events ? Transfer::Kind::kEvents : Transfer::Kind::kJson;
  return true;
}

void TakeWords(Transfer& transfer, std::string_view words) {
  const std::string part = ShapeReplyPart(transfer.shaped, words);
  if (part.empty()) return;
  transfer.said += part;
  transfer.lastPart = Clock::now();
  if (transfer.taker->part) transfer.taker->part(part);
}

size_t TakeAnswerBytes(char* data, size_t size, size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::string_view bytes(data, size * count);
  if (transfer.kind == Transfer::Kind::kUnknown && !BeginAnswer(transfer, bytes)) return 0;
  if (transfer.complete) return bytes.size();  // what follows the end is dropped
  if (transfer.kind == Transfer::Kind::kJson) {
    if (transfer.refusedWith != 0 && transfer.body.size() + bytes.size() > kLargestEngineAnswer) {
      return 0;  // enough of a refusal's words
    }
    if (transfer.body.size() + bytes.size() > kLargestEngineAnswer) {
      transfer.cause =
          "the answer is larger than " + std::to_string(kLargestEngineAnswer / 1024) + " KiB";
      return 0;  // ends the transfer
    }
    transfer.body.append(bytes);
    return bytes.size();
  }
  const StreamState state = ReadEventStream(
      transfer.events, bytes, [&transfer](std::string_view words) { TakeWords(transfer, words); });
  if (state == StreamState::kFailed) {
    transfer.cause = transfer.events.cause;
    return 0;
  }
  if (state == StreamState::kDone || transfer.shaped.full) transfer.complete = Clock::now();
  return bytes.size();
}

// Why the answer must be given up now; empty while it may go on.
std::string LimitReached(const Transfer& transfer, const EngineSettings& engine,
                         Clock::time_point start, Clock::time_point now) {
  const auto seconds = [](std::chrono::milliseconds limit) {
    return std::to_string((limit.count() + 999) / 1000) + " s";
  };
  if (abandoned.load(std::memory_order_relaxed)) return "the robot is stopping";
  if (transfer.taker->wanted && !transfer.taker->wanted()) return "the client went away";
  if (now - start > engine.answerLimit)
    return "no end of the answer within " + seconds(engine.answerLimit);
  if (!transfer.lastPart && now - start > engine.timeLimit) {
    return "no answer within " + seconds(engine.timeLimit);
  }
  if (transfer.lastPart && now - *transfer.lastPart > engine.pauseLimit) {
    return "nothing more of the answer within " + seconds(engine.pauseLimit);
  }
  return {};
}

// Once the answer is whole the transfer gets this long to end by itself, so
// that its connection can be used again; then it is ended.
constexpr auto kEndGrace = std::chrono::milliseconds(200);
constexpr int kLookEveryMs = 100;

// Drives the transfer until it ends, the answer is whole, or a limit or the
// taker gives it up (the cause then set). Returns libcurl's result when the
// transfer itself ended.
std::optional<CURLcode> RunTransfer(CURLM* multi, Transfer& transfer,
                                    const EngineSettings& engine) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    const Clock::time_point now = Clock::now();
    if (transfer.complete) {
      // A reply cut at its longest is whole at once: the engine may stop.
      if (transfer.shaped.full || now - *transfer.complete > kEndGrace) return std::nullopt;
    } else if (std::string cause = LimitReached(transfer, engine, start, now); !cause.empty()) {
      transfer.cause = std::move(cause);
      return std::nullopt;
    }
    curl_multi_poll(multi, nullptr, 0, kLookEveryMs, nullptr);
  }
}

// A failure with what the engine said of it.
EngineReply FailedWith(std::string cause, std::string said, const EngineError& error) {
  EngineReply reply{std::nullopt, std::move(cause) + InTheEnginesWords(error), std::move(said)};
  reply.contextFull = error.contextFull;
  reply.contextTokens = error.contextTokens;
  return reply;
}

// A refusal's cause, with the engine's words when its body is an error.
EngineReply Refused(Transfer& transfer) {
  const std::string cause = "the engine answered HTTP " + std::to_string(transfer.refusedWith);
  const Json body = Json::parse(transfer.body, nullptr, /*allow_exceptions=*/false);
  EngineReply reply{std::nullopt, cause, std::move(transfer.said)};
  if (std::optional<EngineError> error = ErrorInAnswer(body)) {
    reply = FailedWith(cause, std::move(reply.said), *error);
  }
  // Not found: the model (or the chat API) is gone from there.
  reply.unreachable = transfer.refusedWith == 404;
  return reply;
}

// Whether libcurl's `result` says that nothing could be asked there: the
// engine has gone (or another program took its port).
bool NobodyThere(CURLcode result) {
  return result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
         result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR ||
         result == CURLE_WEIRD_SERVER_REPLY;
}

// What the ended transfer gives: the reply, or why there is none.
EngineReply Outcome(Transfer& transfer, std::optional<CURLcode> result, const char* error) {
  auto failed = [&transfer](std::string cause) {
    if (transfer.events.error) {
      return FailedWith("the engine reported an error in its stream", std::move(transfer.said),
                        *transfer.events.error);
    }
    return EngineReply{std::nullopt, std::move(cause), std::move(transfer.said)};
  };
  if (transfer.refusedWith != 0 && transfer.cause.empty()) return Refused(transfer);
  if (!transfer.cause.empty()) return failed(transfer.cause);
  if (result && *result != CURLE_OK) {
    EngineReply reply = failed(error[0] != '\0' ? error : curl_easy_strerror(*result));
    reply.unreachable = transfer.said.empty() && NobodyThere(*result);
    return reply;
  }
  if (transfer.kind == Transfer::Kind::kUnknown) {
    BeginAnswer(transfer, "");  // no body at all: the status still decides
    if (transfer.refusedWith != 0) return Refused(transfer);
  }
  if (transfer.kind != Transfer::Kind::kEvents) return ReadChatReply(transfer.body);
  if (!transfer.complete) {
    const StreamState state = EndEventStream(
        transfer.events, [&transfer](std::string_view words) { TakeWords(transfer, words); });
    if (state == StreamState::kFailed) return failed(transfer.events.cause);
  }
  if (!transfer.shaped.started) return failed("the answer's content is empty");
  return {transfer.said, "", ""};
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

std::string ChatRequestBody(std::string_view model, const std::vector<EngineMessage>& messages,
                            int answerTokens) {
  Json list = Json::array();
  for (const EngineMessage& message : messages) {
    list.push_back({{"role", message.role}, {"content", message.content}});
  }
  Json body = {{"model", model}, {"messages", std::move(list)}, {"stream", true}};
  if (answerTokens > 0) body["max_tokens"] = answerTokens;
  // Texts are valid UTF-8 by the time they get here; a stray byte must still
  // not throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

EngineReply ReadChatReply(std::string_view body) {
  const Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return {std::nullopt, "the answer is not JSON", ""};
  if (std::optional<EngineError> error = ErrorInAnswer(answer)) {
    return FailedWith("the engine reported an error", "", *error);
  }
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
    return {std::nullopt, "the answer has no choices[0].message.content string", ""};
  }
  std::string text = content->get_ref<const std::string&>();
  // Control characters ("\u0000" and the like) have no place in a chat line.
  std::erase_if(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
  });
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {std::nullopt, "the answer's content is empty", ""};
  const size_t last = text.find_last_not_of(" \t\n");
  return {CutAtCharacter(text.substr(first, last - first + 1), kLongestEngineReply), "", ""};
}

std::string CutAtCharacter(std::string text, size_t most) {
  if (text.size() <= most) return text;
  size_t end = most;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  text.resize(end);
  return text;
}

EngineReply AskEngine(const EngineSettings& engine, const std::vector<EngineMessage>& messages,
                      const ReplyTaker& taker, int answerTokens) {
  ThreadHandles* handles = Handles();
  if (handles == nullptr) return {std::nullopt, "libcurl could not be set up", ""};
  CURL* curl = handles->easy.get();
  curl_easy_reset(curl);

  const std::string url = ChatCompletionsUrl(engine.url);
  const std::string body = ChatRequestBody(engine.model, messages, answerTokens);
  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) { AddHeader(headers, line); };
  addHeader("Content-Type: application/json");
  addHeader("Accept: text/event-stream, application/json");
  addHeader("Expect:");  // no interim "100 Continue" round trip for larger bodies
  if (!engine.key.empty()) addHeader("Authorization: Bearer " + engine.key);

  Transfer transfer;
  transfer.handle = curl;
  transfer.taker = &taker;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TakeAnswerBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(engine.timeLimit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: workers are threads
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, NoProxyList().c_str());

  if (abandoned.load(std::memory_order_relaxed)) return {std::nullopt, "the robot is stopping", ""};
  CURLM* multi = handles->multi.get();
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    return {std::nullopt, "libcurl could not start the request", ""};
  }
  const std::optional<CURLcode> result = RunTransfer(multi, transfer, engine);
  handles->socket = CURL_SOCKET_BAD;
  curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &handles->socket);
  // Taken out mid-transfer, the handle's connection is closed: the engine
  // sees at once that its answer is no longer read.
  curl_multi_remove_handle(multi, curl);
  // The header list dies with this call; the handle must not point at it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  handles->keep = IdleKeepFor(curl);
  handles->idleSince = Clock::now();
  return Outcome(transfer, result, error);
}

std::optional<std::chrono::milliseconds> ReleaseIdleEngineConnection() {
  constexpr auto kLookEvery = std::chrono::milliseconds(kLookEveryMs);
  ThreadHandles& handles = threadHandles;
  if (!handles.idleSince) return std::nullopt;
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *handles.idleSince);
  // An idle connection has nothing to read: anything readable on it is the
  // engine's end (or an error), and the connection is of no more use. (Were
  // the number reused meanwhile, looking at it costs nothing: only the
  // thread's own handles are closed.)
  bool closedByEngine = false;
  if (handles.socket != CURL_SOCKET_BAD) {
    pollfd watched{.fd = handles.socket, .events = POLLIN | POLLRDHUP, .revents = 0};
    closedByEngine = poll(&watched, 1, 0) > 0;
  }
  if (!closedByEngine && idle < handles.keep) return std::min(handles.keep - idle, kLookEvery);
  // The connection cache is the multi handle's: ending it closes them.
  handles.multi.reset();
  handles.easy.reset();
  handles.idleSince.reset();
  handles.socket = CURL_SOCKET_BAD;
  return std::nullopt;
}

namespace {

// The engine's base URL without a trailing "/v1" or "/".
std::string EngineRoot(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.ends_with("/v1")) url.remove_suffix(3);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

size_t TakeSmallAnswer(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  if (body.size() + size * count > kLargestEngineAnswer) return 0;
  body.append(data, size * count);
  return size * count;
}

// The body of a short request to the engine beside its chat API; nothing
// when it fails or answers other than 200. A handle of its own, closed at
// once: no connection of it is left behind.
std::optional<std::string> AskEngineAside(
    const EngineSettings& engine, const std::string& url, const std::string* postBody,
    std::chrono::milliseconds deadline = std::chrono::seconds(2)) {
  if (!CurlReady()) return std::nullopt;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) { AddHeader(headers, line); };
  addHeader("Accept: application/json");
  if (postBody != nullptr) addHeader("Content-Type: application/json");
  if (!engine.key.empty()) addHeader("Authorization: Bearer " + engine.key);
  std::string body;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (postBody != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(postBody->size()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TakeSmallAnswer);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, NoProxyList().c_str());
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  if (abandoned.load(std::memory_order_relaxed)) return std::nullopt;
  if (curl_easy_perform(handle) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

// A context length that makes sense: 1 to 2^30 tokens.
std::optional<int> Tokens(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const long long tokens = value.get<long long>();
  if (tokens <= 0 || tokens >= (1LL << 30)) return std::nullopt;
  return static_cast<int>(tokens);
}

// Ollama's own default context when a model sets none, at its smallest.
constexpr int kOllamaSmallestDefault = 4096;

}  // namespace

std::optional<int> ContextInProps(std::string_view props) {
  const Json answer = Json::parse(props, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  const auto settings = answer.find("default_generation_settings");
  if (settings != answer.end() && settings->is_object() && settings->contains("n_ctx")) {
    return Tokens((*settings)["n_ctx"]);
  }
  if (answer.contains("n_ctx")) return Tokens(answer["n_ctx"]);
  return std::nullopt;
}

std::optional<int> ContextInShow(std::string_view show) {
  const Json answer = Json::parse(show, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  // "parameters" is text, a parameter a line: "num_ctx                        8192".
  const auto parameters = answer.find("parameters");
  if (parameters != answer.end() && parameters->is_string()) {
    const std::string& text = parameters->get_ref<const std::string&>();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.starts_with("num_ctx ") || line.starts_with("num_ctx\t")) {
        const std::string number(TrimSpacesAndTabs(line.substr(7)));
        const Json value = Json::parse(number, nullptr, /*allow_exceptions=*/false);
        if (std::optional<int> tokens = Tokens(value)) return tokens;
      }
      start = end + 1;
    }
  }
  const auto info = answer.find("model_info");
  if (info == answer.end() || !info->is_object()) return std::nullopt;
  for (const auto& [name, value] : info->items()) {
    if (!name.ends_with(".context_length")) continue;
    if (std::optional<int> tokens = Tokens(value)) return std::min(*tokens, kOllamaSmallestDefault);
  }
  return std::nullopt;
}

std::optional<std::string> GetFromEngine(const std::string& url,
                                         std::chrono::milliseconds deadline) {
  return AskEngineAside(EngineSettings{}, url, nullptr, deadline);
}

std::optional<int> AskEngineContext(const EngineSettings& engine) {
  const std::string root = EngineRoot(engine.url);
  if (std::optional<std::string> props = AskEngineAside(engine, root + "/props", nullptr)) {
    if (std::optional<int> tokens = ContextInProps(*props)) return tokens;
  }
  const std::string asked = Json{{"model", engine.model}}.dump();
  if (std::optional<std::string> show = AskEngineAside(engine, root + "/api/show", &asked)) {
    return ContextInShow(*show);
  }
  return std::nullopt;
}

}  // namespace quibo::robot
