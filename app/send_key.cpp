/*
 * Turns a user's send-key text into a SendKey (modifier flags, an X keysym and the trigger in the
 * portal's spelling), or gives a one-line translated reason for refusing it. ParseSendKey splits
 * the text at '+', reads every part but the last through ModifierNamed and the last through
 * KeyNamed. It then rebuilds the trigger in the fixed order of kModifiers, so differently spelled
 * texts for the same key give equal SendKeys.
 */
#include "app/send_key.h"

#include <array>
#include <vector>

#include "app/platform/translations.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

namespace quibo {
namespace {

struct NamedModifier {
  const char* name;  // as the trigger spells it
  // One of the kSendKey* flags; each entry has its own bit, which is how ParseSendKey spots a
  // repeated modifier.
  int flag;
};

// In the order a trigger lists them.
constexpr std::array<NamedModifier, 4> kModifiers = {{
    {"CTRL", kSendKeyControl},
    {"ALT", kSendKeyAlt},
    {"SHIFT", kSendKeyShift},
    {"LOGO", kSendKeyLogo},
}};

struct NamedKey {
  const char* name;
  std::uint32_t keysym;
};

// Keys that type no text. Escape is left out: it closes quibo's window.
constexpr std::array<NamedKey, 19> kNamedKeys = {{
    {"Return", 0xFF0D},      {"KP_Enter", 0xFF8D},  {"Tab", 0xFF09},   {"BackSpace", 0xFF08},
    {"Insert", 0xFF63},      {"Delete", 0xFFFF},    {"Home", 0xFF50},  {"End", 0xFF57},
    {"Page_Up", 0xFF55},     {"Page_Down", 0xFF56}, {"Left", 0xFF51},  {"Up", 0xFF52},
    {"Right", 0xFF53},       {"Down", 0xFF54},      {"Pause", 0xFF13}, {"Print", 0xFF61},
    {"Scroll_Lock", 0xFF14}, {"Menu", 0xFF67},      {"Break", 0xFF6B},
}};

constexpr int kFunctionKeys = 24;  // F1 .. F24
// F1 to F24 have consecutive keysyms, so Fn is kKeysymF1 + n - 1; F12 gives 0xFFC9.
constexpr std::uint32_t kKeysymF1 = 0xFFBE;
constexpr std::uint32_t kKeysymSpace = 0x20;

// Translated when the unknown-key message is built; the list has to match kNamedKeys and the
// letter, digit, space and F-key rules of KeyNamed.
constexpr char kKeysHelp[] = QT_TRANSLATE_NOOP(
    "quibo",
    "a letter, a digit, space, F1 to F24, Return, KP_Enter, Tab, BackSpace, Insert, Delete, "
    "Home, End, Page_Up, Page_Down, Left, Up, Right, Down, Pause, Print, Scroll_Lock, Menu or "
    "Break");

// The key's keysym and its name as a trigger spells it; nullopt when unknown.
// `typesText` tells a key that puts a character into a text box.
struct KnownKey {
  std::uint32_t keysym;
  std::string name;
  bool typesText;
};

// Letters are lowercased, and a letter's or digit's keysym is its ASCII code: "S" gives 0x73 and
// the name "s".
[[nodiscard]] std::optional<KnownKey> KeyNamed(std::string_view name) {
  if (name.size() == 1) {
    const char c = AsciiToLower(name[0]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      return KnownKey{static_cast<std::uint32_t>(c), std::string(1, c), true};
    }
    return std::nullopt;
  }
  if (EqualsIgnoringAsciiCase(name, "space")) return KnownKey{kKeysymSpace, "space", true};
  for (const NamedKey& key : kNamedKeys) {
    if (EqualsIgnoringAsciiCase(name, key.name)) return KnownKey{key.keysym, key.name, false};
  }
  // Only "F" followed by one or two digits reaches the number check: "f24" gives 24, "F01" fails
  // the leading-zero test, "F0" is below 1 and "F25" is above kFunctionKeys.
  if (name.size() <= 3 && AsciiToLower(name[0]) == 'f') {
    int number = 0;
    for (char digit : name.substr(1)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      number = number * 10 + (digit - '0');
    }
    if (name[1] != '0' && number >= 1 && number <= kFunctionKeys) {
      return KnownKey{kKeysymF1 + static_cast<std::uint32_t>(number - 1),
                      std::string("F").append(std::to_string(number)), false};
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<int> ModifierNamed(std::string_view name) {
  for (const NamedModifier& modifier : kModifiers) {
    if (EqualsIgnoringAsciiCase(name, modifier.name)) return modifier.flag;
  }
  // These aliases are accepted on input only; the trigger is always rebuilt from the names in
  // kModifiers.
  if (EqualsIgnoringAsciiCase(name, "CONTROL")) return kSendKeyControl;
  if (EqualsIgnoringAsciiCase(name, "SUPER")) return kSendKeyLogo;
  return std::nullopt;
}

[[nodiscard]] CheckedSendKey Refused(std::string problem) {
  return {std::nullopt, std::move(problem)};
}

}  // namespace

CheckedSendKey ParseSendKey(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splitting at every '+' keeps empty parts: "++Return" gives "", "" and "Return", and the first
  // empty part is refused as an unknown modifier.
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos;
       plus = text.find('+', start)) {
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  parts.push_back(text.substr(start));
  const std::string quoted = QuotedForMessage(text);
  SendKey key;
  key.modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::optional<int> flag = ModifierNamed(parts[i]);
    if (!flag) {
      return Refused(Filled(Tr("quibo", "send_key %1: %2 is not CTRL, ALT, SHIFT or LOGO"),
                            {quoted, QuotedForMessage(parts[i])}));
    }
    // A repeat shows up as a flag that is already set, and this also catches aliases, such as CTRL
    // after CONTROL.
    if ((key.modifiers & *flag) != 0) {
      return Refused(
          Filled(Tr("quibo", "send_key %1 names %2 twice"), {quoted, QuotedForMessage(parts[i])}));
    }
    key.modifiers |= *flag;
  }
  const std::string_view last = parts.back();
  const std::optional<KnownKey> known = KeyNamed(last);
  if (!known) {
    // A last part that names a modifier gets its own reason instead of the list of keys.
    if (ModifierNamed(last))
      return Refused(Filled(Tr("quibo", "send_key %1 ends in a modifier, not a key"), {quoted}));
    return Refused(Filled(Tr("quibo", "send_key %1: no key %2; use %3"),
                          {quoted, QuotedForMessage(last), Tr("quibo", kKeysHelp)}));
  }
  // SHIFT alone does not count, because "shift+1" would still take the digit from other programs.
  if (known->typesText && (key.modifiers & (kSendKeyControl | kSendKeyAlt | kSendKeyLogo)) == 0) {
    return Refused(Filled(Tr("quibo",
                             "send_key %1 would take that character from every program: "
                             "add CTRL, ALT or LOGO"),
                          {quoted}));
  }
  key.keysym = known->keysym;
  key.trigger.clear();
  // The trigger lists the modifiers in kModifiers order, whatever order the text used:
  // "shift+ctrl+f9" becomes "CTRL+SHIFT+F9".
  for (const NamedModifier& modifier : kModifiers) {
    if ((key.modifiers & modifier.flag) != 0) key.trigger.append(modifier.name).append("+");
  }
  key.trigger += known->name;
  return {std::move(key), {}};
}

}  // namespace quibo
