// The transcript and the history file: every entry of this run stored by
// the writer thread, the last run's entries put back on request, and the
// commands that read or delete the history without opening a window.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace quibo {

struct HistoryChoice {
  std::string path;      // the history file
  bool store = true;     // store this run's entries
  bool restore = false;  // put the last run's entries back in the transcript
};

// On the UI thread before the first exchange starts (to restore: before the
// window is created): opens the history as `choice` says and watches the
// transcript. A history that cannot be used leaves one line on
// stderr ("quibo: history is off for this run: ...") and stores nothing;
// the program goes on without it. A disk that fills pauses it ("quibo:
// history is paused: ..."): the entries wait, bounded, and are written in
// order once there is room ("quibo: history is on again: ...").
void StartChatHistory(const HistoryChoice& choice);

// On the UI thread, before the window is shown: appends the entries read by
// StartChatHistory to the transcript, in exactly the bytes they had.
void RestoreTranscript();

// At the end of the program: waits until every entry so far is committed, at
// most `bound`, then closes the file, so that a closed quibo leaves one file
// and no log beside it. False when some were still waiting.
bool FinishChatHistory(std::chrono::milliseconds bound);

// The entries of the last `count` exchanges, oldest first, one per line:
// "2026-12-12 20:06:43 屌丝：hi" in local time and UTF-8; a text's further
// lines are indented by four spaces. Returns the exit code.
int PrintLastExchanges(const std::string& path, int count, std::FILE* out, std::FILE* err);

// The entries holding every word of `words` (UTF-8), printed as above, at
// most the last `limit`. Returns the exit code.
int PrintSearch(const std::string& path, const std::string& words, int limit, std::FILE* out,
                std::FILE* err);

// Deletes the whole history after asking on `err` and reading the answer
// from `in` ("y" or "yes"), or at once when `ask` is false. Returns the
// exit code: 0 deleted or nothing to delete, 1 declined or failed.
int ForgetHistory(const std::string& path, bool ask, std::FILE* in, std::FILE* err);

}  // namespace quibo
