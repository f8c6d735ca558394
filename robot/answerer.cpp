#include "robot/answerer.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/whole_write.h"
#include "text/control_escapes.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

void LogToStderr(std::string_view line) {
  // One write keeps the line whole among the request log's lines; what an
  // engine said in it cannot steer the terminal.
  WriteWhole(STDERR_FILENO, "quibo-robot: " + EscapeForMessage(line) + "\n");
}

// The raw (still encoded) value of the first field `name` of a form body;
// "name" without "=" has the empty value; nothing when the field is absent.
// FormField("a=1&para=%41", "para") == "%41".
std::optional<std::string_view> FormField(std::string_view body, std::string_view name) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    const size_t equals = field.find('=');
    if (field.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// `text` with every occurrence of `secret` blotted out.
std::string WithoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[key]");
  }
  return text;
}

void Learn(Memory& memory, const Reply& reply) {
  if (reply.written) memory.language = reply.written;
  if (!reply.name.empty()) memory.name = reply.name;
  memory.topic = reply.topic;
}

}  // namespace

std::string EngineHeaderValue(const EngineSettings* engine) {
  if (!engine) return "rules";
  std::string value;
  // A header line ends at the first line break: none may come from a setting.
  for (const char c : UrlForLog(engine->url) + " " + engine->model) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) value += c;
  }
  return value;
}

bool RulesAnswerFirst(Intent intent) {
  switch (intent) {
    case Intent::kEmpty:
    case Intent::kUnreadable:
    case Intent::kArithmetic:
    case Intent::kTime:
    case Intent::kDate:
      return true;
    default:
      return false;
  }
}

std::string EnginePrompt(const Memory& memory, Language language) {
  std::string prompt =
      "You are Quibo, a friendly chat robot in the quibo desktop chat program. Keep your "
      "answers short and warm, in plain text. Always answer in the language of the user's "
      "latest message; the user is writing in ";
  prompt += language == Language::kChinese ? "Chinese (answer in Simplified Chinese)." : "English.";
  if (!memory.name.empty()) prompt += " The user's name is " + memory.name + ".";
  return prompt;
}

std::string_view EngineApology(Language language) {
  return language == Language::kChinese
             ? "抱歉，我现在想不出回答，请稍后再试。"
             : "Sorry, I can't answer that right now. Please try again in a moment.";
}

Answerer::Answerer(std::vector<Topic> topics, AnswererOptions options)
    : topics_(std::move(topics)),
      options_(std::move(options)),
      store_(options_.store
                 ? options_.store
                 : std::make_shared<MemoryConversationStore>(options_.limits, options_.now)) {
  if (!options_.log) options_.log = &LogToStderr;
  engine_ = options_.currentEngine;
  if (!engine_) {
    // An engine found later is prepared for by whoever finds it.
    if (options_.engine) PrepareEngineRequests();
    engine_ = std::make_shared<CurrentEngine>(options_.engine);
  }
}

std::shared_ptr<EngineContext> Answerer::ContextOf(
    const std::shared_ptr<const EngineSettings>& engine) {
  MutexLock lock(contextMutex_);
  if (contextEngine_ != engine) {
    contextEngine_ = engine;
    engineContext_ = std::make_shared<EngineContext>(
        [settings = *engine] { return AskEngineContext(settings); }, engine->contextTokens);
  }
  return engineContext_;
}

HttpAnswer Answerer::Answer(std::string_view body, std::string_view cookieHeader, const Moment& now,
                            std::uint64_t variety, AnswerStream* stream) {
  const auto para = FormField(body, "para");
  if (!para) {
    return {400,
            "missing the form field \"para\"",
            {{kEngineHeader, EngineHeaderValue(engine_->Get().get())}}};
  }
  const Text message = PercentDecode(Text(*para));
  Session session = store_->Open(cookieHeader);
  HttpAnswer answer = AnswerWithin(session, message, now, variety, stream);
  store_->Keep(std::move(session));
  return answer;
}

std::vector<HttpAnswer> Answerer::AnswerAll(const std::vector<Request>& requests,
                                            const Moment& now) {
  std::vector<HttpAnswer> answers;
  answers.reserve(requests.size());
  if (engine_->Present()) {
    for (const Request& request : requests) {
      answers.push_back(Answer(request.body, request.cookieHeader, now, request.variety));
    }
    return answers;
  }
  std::vector<size_t> chats;  // the places of the requests with a message
  std::vector<Text> messages;
  std::vector<std::string_view> cookieHeaders;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto para = FormField(requests[i].body, "para");
    if (!para) {
      answers.emplace_back(400, "missing the form field \"para\"");
      continue;
    }
    answers.emplace_back();
    chats.push_back(i);
    messages.push_back(PercentDecode(Text(*para)));
    cookieHeaders.push_back(requests[i].cookieHeader);
  }
  std::vector<Session> sessions = store_->OpenAll(cookieHeaders);
  for (size_t n = 0; n < chats.size(); ++n) {
    answers[chats[n]] = AnswerWithin(sessions[n], messages[n], now, requests[chats[n]].variety,
                                     /*stream=*/nullptr);
  }
  store_->KeepAll(std::move(sessions));
  return answers;
}

HttpAnswer Answerer::AnswerWithin(Session& session, const Text& message, const Moment& now,
                                  std::uint64_t variety, AnswerStream* stream) {
  Conversation& conversation = session.conversation;
  Reply reply = AnswerMessage(message, now, variety, topics_, conversation.memory);
  // The same words twice running sound like a machine stuck; say it another way.
  if (reply.text == conversation.lastReply) {
    reply = AnswerMessage(message, now, variety + 1, topics_, conversation.memory);
  }
  Learn(conversation.memory, reply);

  std::string text = std::move(reply.text);
  std::optional<std::string> said;  // what the engine said, when it was asked
  bool worthRemembering = reply.intent != Intent::kEmpty && reply.intent != Intent::kUnreadable;
  const std::shared_ptr<const EngineSettings> asked = engine_->Get();
  HttpAnswer::Headers headers = {{"Set-Cookie", SessionCookie(session.id)},
                                 {kEngineHeader, EngineHeaderValue(asked.get())}};
  if (asked && !RulesAnswerFirst(reply.intent)) {
    EngineReply engine =
        AskTheEngine(asked, message, conversation, reply.language, stream, headers);
    // Refused for its length even with fewer turns (or none): the next
    // message starts afresh rather than be refused the same way.
    if (engine.contextFull && engine.said.empty()) {
      conversation.history.clear();
      conversation.historyBytes = 0;
    }
    // An apology is no part of the conversation the engine should see again;
    // the words it wrote before it failed were said all the same.
    said = engine.text ? *engine.text : engine.said;
    worthRemembering = !said->empty();
    text = engine.text     ? std::move(*engine.text)
           : said->empty() ? std::string(EngineApology(reply.language))
                           : *said + "\n" + std::string(EngineApology(reply.language));
  }
  // Only an engine reads the history; the rules need just the last reply.
  if (asked && worthRemembering) {
    Remember(conversation, {true, message}, store_->Limits());
    Remember(conversation, {false, said ? *said : text}, store_->Limits());
  }
  conversation.lastReply = text;
  return HttpAnswer(200, PercentEncode(text), std::move(headers));
}

EngineReply Answerer::AskTheEngine(const std::shared_ptr<const EngineSettings>& engine,
                                   const std::string& message, const Conversation& conversation,
                                   Language language, AnswerStream* stream,
                                   const HttpAnswer::Headers& headers) {
  const std::shared_ptr<EngineContext> engineContext = ContextOf(engine);
  const std::string prompt = EnginePrompt(conversation.memory, language);
  const std::vector<Turn>& history = conversation.history;
  Fitting fitting = FitToContext(prompt, history, message, engineContext->Tokens(/*mayAsk=*/false));
  if (fitting.first > 0 && !engineContext->Settled()) {
    // Turns would be left out by what is assumed: the engine's own word
    // may let them go along.
    fitting = FitToContext(prompt, history, message, engineContext->Tokens(/*mayAsk=*/true));
  }

  ReplyTaker taker;
  bool started = false;
  if (stream != nullptr) {
    taker.part = [stream, &started, &headers](std::string_view part) {
      if (!std::exchange(started, true)) stream->Start(headers);
      stream->Write(PercentEncode(Text(part)));
    };
    taker.wanted = [stream] { return stream->Wanted(); };
  }
  const auto ask = [&] {
    return AskEngine(*engine, EngineMessages(prompt, history, fitting.first, message), taker,
                     fitting.answerTokens);
  };
  EngineReply reply = ask();
  if (!reply.text && reply.contextFull) {
    engineContext->Forget(reply.contextTokens, fitting.SentTokens(history));
    if (reply.said.empty() && fitting.first < history.size()) {
      options_.log("engine: " + WithoutSecret(reply.cause, engine->key) +
                   "; asking once more with fewer turns");
      const size_t half = TurnTokens(history, fitting.first) / 2;
      fitting = FitToContext(prompt, history, message, engineContext->Tokens(/*mayAsk=*/true));
      fitting.first = std::max(fitting.first, FirstTurnThatFits(history, half));
      reply = ask();
      if (!reply.text && reply.contextFull) {
        engineContext->Forget(reply.contextTokens, fitting.SentTokens(history));
      }
    }
  }
  if (!reply.text) options_.log("engine: " + WithoutSecret(reply.cause, engine->key));
  if (!reply.text && reply.unreachable) engine_->Unreachable(engine);
  return reply;
}

}  // namespace quibo::robot
