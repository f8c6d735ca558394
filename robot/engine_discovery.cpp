/*
 * Finds a chat engine on this machine. Each HOST:PORT is split, accepted only if its listener
 * belongs to this user or the system, then asked for /v1/models; the wanted model, or else the
 * first model there not marked for embeddings, becomes the engine's settings. EngineSearch repeats
 * this on its own thread, storing each result in the shared CurrentEngine and saying when it
 * changes. With an engine it waits for that engine's trouble, otherwise for the interval; its
 * destructor stops the shared state and joins the thread.
 */
#include "robot/engine_discovery.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/socket_owners.h"
#include "text/ascii.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;  // without brackets
  int port = 0;
};

// "[::1]:8080" gives host "::1" and port 8080; without brackets exactly one colon is allowed, so a
// bare IPv6 address is refused. The port must be all digits within 1..65535, so "h:0" and "h:80x"
// give nothing.
std::optional<HostPort> SplitAddress(std::string_view address) {
  HostPort out;
  std::string_view portText;
  if (address.starts_with('[')) {
    const size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
    out.host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
  }
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
  if (out.host.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      out.port < 1 || out.port > 65535) {
    return std::nullopt;
  }
  return out;
}

// Whether `host` can only be this machine.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char bytes[16] = {};
  // Any 127.x.x.x counts; for IPv6 only ::1 does, and of names only "localhost".
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, host.c_str(), bytes) == 1 && std::equal(bytes, bytes + 16, kLoopback6);
}

// Case is ignored, so "Nomic-Embed-Text" counts.
bool NamedForEmbedding(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = AsciiToLower(c);
  return lower.find("embed") != std::string::npos;
}

// The entry of `list` ("models" of llama.cpp's list or of Ollama's
// /api/tags) describing the model `id`, or null.
const Json* DescriptionOf(const Json& list, const std::string& id) {
  // An entry matches when its "model" or its "name" equals `id`; the first such entry is returned.
  if (!list.is_object() || !list.contains("models") || !list["models"].is_array()) return nullptr;
  for (const Json& entry : list["models"]) {
    if (!entry.is_object()) continue;
    for (const char* key : {"model", "name"}) {
      if (entry.contains(key) && entry[key] == id) return &entry;
    }
  }
  return nullptr;
}

// Whether the description says the model cannot chat: capabilities without
// "completion" or, where none are given, an encoder family.
bool DescribedAsEmbedding(const Json* entry) {
  if (entry == nullptr) return false;
  // A non-empty capabilities list decides alone; an empty or missing one falls through to the
  // family, where any name containing "bert" counts as an encoder. No description means the model
  // may chat.
  if (const auto capabilities = entry->find("capabilities");
      capabilities != entry->end() && capabilities->is_array() && !capabilities->empty()) {
    for (const Json& capability : *capabilities) {
      if (capability == "completion") return false;
    }
    return true;
  }
  const auto details = entry->find("details");
  if (details == entry->end() || !details->is_object()) return false;
  const auto family = details->find("family");
  return family != details->end() && family->is_string() &&
         family->get_ref<const std::string&>().find("bert") != std::string::npos;
}

// Asks one address for its models; the engine there, when it lists a chat model.
std::optional<EngineSettings> AskAddress(const std::string& address, std::string_view wanted,
                                         std::chrono::milliseconds deadline) {
  const std::string url = EngineUrlAt(address);
  const std::optional<std::string> models = GetFromEngine(url + "/v1/models", deadline);
  if (!models) return std::nullopt;
  // A body that is not JSON parses to a discarded value, which is not an object, so it gives
  // nothing instead of throwing.
  const Json list = Json::parse(*models, nullptr, /*allow_exceptions=*/false);
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return std::nullopt;
  // Ollama marks its embedding models only in its own list.
  std::string tags;
  // When the OpenAI-style list carries no "models" entries, Ollama's /api/tags is asked; if that
  // fails the empty text parses to nothing and no description is found.
  if (!list.contains("models")) {
    tags = GetFromEngine(url + "/api/tags", deadline).value_or("");
  }
  std::optional<std::string> model = ChooseChatModel(*models, tags, wanted);
  if (!model) return std::nullopt;
  EngineSettings engine;
  engine.url = url;
  engine.model = std::move(*model);
  return engine;
}

}  // namespace

std::vector<std::string> DefaultEngineAddresses() {
  return {"127.0.0.1:11434", "127.0.0.1:8080", "127.0.0.1:1234", "127.0.0.1:8000"};
}

EngineAddresses ParseEngineAddresses(std::string_view text) {
  EngineAddresses out;
  size_t start = 0;
  while (start < text.size()) {
    // With no separator left, npos is clamped to the text's end, and start then passes it to end
    // the loop.
    const size_t end = std::min(text.find_first_of(", \t", start), text.size());
    const std::string_view address = text.substr(start, end - start);
    start = end + 1;
    if (address.empty()) continue;
    const std::optional<HostPort> split = SplitAddress(address);
    if (!split || !IsLoopbackHost(split->host)) {
      out.problem =
          "--engine-addresses needs HOST:PORT addresses on this machine (localhost, "
          "127.x.x.x or [::1]), e.g. 127.0.0.1:11434,127.0.0.1:8080; not '" +
          std::string(address) + "'";
      out.addresses.clear();
      return out;
    }
    out.addresses.emplace_back(address);
  }
  if (out.addresses.empty()) out.problem = "--engine-addresses needs at least one HOST:PORT";
  return out;
}

std::string EngineUrlAt(std::string_view address) {
  return "http://" + std::string(address);
}

// The wanted id is returned as soon as it is seen, even if it looks like an embedding model or
// another id came first. Otherwise the first id not named or described for embeddings wins; the
// loop only continues past it to look for the wanted one. For ids ["nomic-embed-text", "llama3"]
// and nothing wanted, "llama3" is chosen.
std::optional<std::string> ChooseChatModel(std::string_view models, std::string_view tags,
                                           std::string_view wanted) {
  const Json list = Json::parse(models, nullptr, /*allow_exceptions=*/false);
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return std::nullopt;
  const Json tagList = Json::parse(tags, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> first;
  for (const Json& entry : list["data"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string& id = entry["id"].get_ref<const std::string&>();
    if (id.empty()) continue;
    if (!wanted.empty() && id == wanted) return id;
    if (first) continue;
    const Json* described = DescriptionOf(list, id);
    if (described == nullptr) described = DescriptionOf(tagList, id);
    if (NamedForEmbedding(id) || DescribedAsEmbedding(described)) continue;
    first = id;
  }
  return first;
}

// One owner who is a person other than `self` makes the whole listener another person's, even if
// this user's or system uids listen too.
ListenerKind WhoListens(const std::vector<uid_t>& owners, uid_t self) {
  if (owners.empty()) return ListenerKind::kNobody;
  for (const uid_t owner : owners) {
    if (owner != self && owner >= kFirstPersonUid) return ListenerKind::kAnotherPerson;
  }
  return ListenerKind::kOwnOrSystem;
}

// Addresses are tried in order and the first that lists a chat model wins; addresses that do not
// split are skipped.
std::optional<FoundEngine> LookForEngine(const std::vector<std::string>& addresses,
                                         std::string_view wantedModel,
                                         std::chrono::milliseconds deadline) {
  for (const std::string& address : addresses) {
    const std::optional<HostPort> split = SplitAddress(address);
    if (!split) continue;
    // Nothing is sent where nobody listens, nor to another person's program,
    // which could read the user's messages or answer in their name.
    if (WhoListens(ListenerOwners(split->host, split->port), geteuid()) !=
        ListenerKind::kOwnOrSystem) {
      continue;
    }
    if (std::optional<EngineSettings> engine = AskAddress(address, wantedModel, deadline)) {
      return FoundEngine{address, std::move(*engine)};
    }
  }
  return std::nullopt;
}

EngineSearch::EngineSearch(std::shared_ptr<CurrentEngine> current, EngineSearchOptions options)
    : current_(std::move(current)), options_(std::move(options)) {
  // The thread starts in the body, after current_ and options_ are set, because Run reads both.
  thread_ = std::thread([this] { Run(); });
}

EngineSearch::~EngineSearch() {
  // Stopping first lets Run's waits end, so join returns.
  current_->Stop();
  thread_.join();
}

void EngineSearch::Run() {
  PrepareEngineRequests();
  while (!current_->Stopped()) {
    const Clock::time_point looked = Clock::now();
    std::optional<FoundEngine> found =
        LookForEngine(options_.addresses, options_.wantedModel, options_.deadline);
    // A look can take up to the deadline per address, so a stop during it is honoured before
    // anything is stored or said.
    if (current_->Stopped()) return;
    const std::shared_ptr<const EngineSettings> before = current_->Get();
    std::optional<EngineSettings> engine;
    if (found) {
      engine = found->settings;
      // The configured context length is copied in because the found settings never carry one.
      engine->contextTokens = options_.contextTokens;
    }
    if (current_->Set(engine) && options_.say) {
      if (found) {
        options_.say("answering with the engine found at " + UrlForLog(found->settings.url) +
                     " (model " + found->settings.model + ")");
      } else if (before) {
        options_.say("the engine at " + UrlForLog(before->url) +
                     " no longer answers; the rules answer until an engine is found");
      }
    }
    // With an engine, the next look waits for it to fail; without one, for
    // the interval. Either way no sooner than the interval after this one.
    if (found) {
      // The wait has no time limit; each time it returns without trouble the stop flag is checked,
      // and the loop goes on waiting.
      while (!current_->WaitForTrouble(Clock::time_point::max())) {
        if (current_->Stopped()) return;
      }
    }
    // The interval counts from the start of this look, so a long look or a long-lived engine
    // shortens or removes the further wait.
    const Clock::time_point next = looked + options_.interval;
    while (Clock::now() < next && !current_->Stopped()) (void)current_->WaitForTrouble(next);
  }
}

}  // namespace quibo::robot
