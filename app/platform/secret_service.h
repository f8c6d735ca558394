// The engine key in the desktop's Secret Service (org.freedesktop.secrets,
// gnome-keyring or KWallet), spoken to over D-Bus: one item per engine
// URL, with the attributes application=quibo and engine=URL, in the
// default collection. The key travels in a "plain" session: the session
// bus is the user's own, and nothing else is between.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quibo {

// The outcome of a look-up: the key, or none; `problem` says in one line
// why a key that is there cannot be had (it is locked), empty otherwise.
struct FoundKey {
  std::optional<std::string> key;
  std::string problem;
};

// Stores `key` for `engineUrl`, replacing the one stored before; asks the
// service to unlock its default collection first when it is locked (the
// desktop may then show its own dialog; needs a QCoreApplication). The
// problem in one line, or empty when stored.
[[nodiscard]] std::string StoreEngineKey(const std::string& engineUrl, const std::string& key);

// The key stored for `engineUrl`, asking nothing of the user: a locked key
// stays locked. Gives up after `patience`; no service, nothing stored and a
// service that does not answer in time all give no key and no problem.
// Needs no QCoreApplication, and may run on any thread.
[[nodiscard]] FoundKey LookUpEngineKey(const std::string& engineUrl,
                                       std::chrono::milliseconds patience);

// `quibo --set-engine-key URL`: the key read from `input` (one line, its line
// break dropped), stored; one line on stderr on failure. The exit code.
[[nodiscard]] int SetEngineKeyCommand(int argc, char** argv, const std::string& engineUrl);

}  // namespace quibo
