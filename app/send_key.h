// The key that sends from anywhere on the desktop: Return unless the user
// names another (--send-key, send_key=), for desktops that refuse a bare
// Enter or users who want Enter back in other programs. The names are those
// of X keysyms, written as a desktop's global-shortcuts portal takes a
// trigger: MODIFIER+...+KEY with the modifiers CTRL, ALT, SHIFT and LOGO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibo {

// Modifier flags, as RegisterHotkeyNotify's callers know them.
inline constexpr int kSendKeyAlt = 0x1;
inline constexpr int kSendKeyControl = 0x2;
inline constexpr int kSendKeyShift = 0x4;
inline constexpr int kSendKeyLogo = 0x8;

struct SendKey {
  int modifiers = 0;               // kSendKey* flags that must be held
  std::uint32_t keysym = 0xFF0D;   // the X keysym of the key (Return)
  std::string trigger = "Return";  // as the portal takes it: "CTRL+Return"
  friend bool operator==(const SendKey&, const SendKey&) = default;
};

struct CheckedSendKey {
  std::optional<SendKey> key;
  std::string problem;  // in words when `key` is empty
};

// `text` as a send key: modifiers in any case and order ("ctrl+alt+F9"),
// the key's name in any case ("return", "f9", "A"). Refused, with the reason:
// an unknown modifier or key, a modifier twice, and a key that types text
// (a letter, a digit, space) without CTRL, ALT or LOGO, which would take
// that character from every program.
// ParseSendKey("ctrl+return").key->trigger == "CTRL+Return".
[[nodiscard]] CheckedSendKey ParseSendKey(std::string_view text);

}  // namespace quibo
