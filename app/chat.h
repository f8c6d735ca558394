// The chat routines: what happens when the window is created, when a send is
// asked for, and the exchange of one message with the chat service. They
// reach the window only through the control operations of controls.h.
#pragma once

#include <cstdint>

#include "app/speaker.h"
#include "text/types.h"

namespace quibo {

// Runs on the exchange's thread right after each entry joins the transcript:
// the message as the user typed it or the robot's answer (GBK, no label;
// empty when the request failed), the exchange's number in this run (from
// 1), and the service's URL.
using TranscriptWatcher = void (*)(Speaker who, const Text& text, std::int64_t exchange,
                                   const Text& serviceUrl);

// Sets the watcher before the window is created; none by default.
void WatchTranscript(TranscriptWatcher watcher);

// Runs on the exchange's thread after the transcript watcher, once the
// robot's answer (GBK; empty when the request failed) has joined the
// transcript. Set before the window is created; none by default.
using ReplyWatcher = void (*)(const Text& answer);
void WatchReplies(ReplyWatcher watcher);

// The bytes an entry adds to the transcript.
// TranscriptEntry(Speaker::kUser, "hi") == "\r\n屌丝：hi\r\n" (in GBK);
// a new conversation's line has no label: "\r\n" + text + "\r\n".
[[nodiscard]] Text TranscriptEntry(Speaker who, const Text& text);

// The robot's entry text of an answer stopped after `shown` (GBK) had
// shown: those words and the mark "[stopped]" in the user's language.
[[nodiscard]] Text StoppedAnswer(const Text& shown);

// The text of the line between two conversations (GBK), in the user's
// language: "———— new conversation ————".
[[nodiscard]] Text NewConversationLine();

// host[:port] of the chat service, fixed when the program is built. The
// program links the build-time value (chat_service_host.cpp); tests link a
// host of their own choosing.
[[nodiscard]] Text ChatServiceHost();

// The chat service's URL: the one given to UseChatServiceUrl, else
// "http://" + ChatServiceHost() + "/ajax.php".
[[nodiscard]] Text ChatServiceUrl();

// From now on exchanges post to `url` (the run-time setting); an empty url
// goes back to the build-time host.
void UseChatServiceUrl(const Text& url);

// From now on exchanges reach the service through the unix-domain socket at
// `path`, the url still naming the request; empty: over TCP, as the url says.
void UseChatServiceSocket(const Text& path);

// What an exchange asks of the program around its request: whether the
// message may go to the service now (false: it is not sent, and the exchange
// ends as a failed request does), asked before every attempt; and, after a
// request that got no response at all, whether the service has been brought
// back so that the message may go once more (once). Either may be null:
// always, and never.
struct ServiceGuard {
  bool (*maySend)() = nullptr;
  bool (*broughtBack)() = nullptr;
};

// Sets the guard before the window is created; none by default.
void GuardService(ServiceGuard guard);

// On the UI thread, once the window and its controls exist and before it is
// shown: the control skin (scheme 2) and Enter as the system-wide send key,
// notified to 标签1. A refused hotkey leaves the button as the only way to send.
void OnWindowCreated();

// On the UI thread, for the button's click and for the Enter hotkey: the
// input box's text at this moment is the message. An empty box gets the
// message box "说点什么吧！" (caption "提示"); otherwise the box is emptied and
// RunChatExchange starts on a worker thread with that message. When no thread
// can start, the box keeps its text.
void OnSendRequested();

// A worker thread's body: puts `message` in the relay box, shows it in the
// transcript, posts it to the chat service and appends the decoded reply,
// with the busy picture shown meanwhile. A reply the service streams (sends
// in chunks) shows as it arrives, in an entry that grows in place; its bytes
// at the end are those of the same reply sent whole.
void RunChatExchange(const Text& message);

// Whether answers are being written now: exchanges that have started and
// whose answer has not yet joined the transcript whole.
[[nodiscard]] bool AnswersBeingWritten();

// On the UI thread, for the stop key and the transcript menu: every answer
// being written stops at once. Its request ends and its connection closes,
// so the service stops making it; the entry keeps the words shown and ends
// with the mark (StoppedAnswer), which the history stores as shown. An
// answer that arrives whole meanwhile stays whole. Returns at once.
void OnStopRequested();

// On the UI thread, for the start-over key and the transcript menu: a new
// conversation. Answers being written stop, the session cookie is dropped
// (the service's next answer knows nothing of the earlier messages), and,
// once the stopped entries have shown, the transcript and the history get
// the line NewConversationLine(). Returns at once.
void OnStartOverRequested();

// What the service said last of the engine that answers (its "Quibo-Engine"
// header): "rules", or the engine's URL and the model after a space; empty
// until a reply has said it.
[[nodiscard]] Text AnsweringEngine();

}  // namespace quibo
