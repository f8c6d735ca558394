// The send key as a user writes it: the trigger the portal is asked for,
// the keysym and modifiers grabbed on X11, and one clear reason for a key
// that cannot be had.
#include "app/send_key.h"

#include <gtest/gtest.h>

namespace quibo {
namespace {

// Each case checks the canonical trigger, the modifier flags and the keysym together. Aliases
// (Control, super), lowercase names and any modifier order must all give the one canonical
// trigger.
TEST(ParseSendKey, NamesInAnyCaseBecomeOneTrigger) {
  const struct {
    const char* text;
    std::string trigger;
    int modifiers;
    std::uint32_t keysym;  // from X11's keysymdef.h
  } cases[] = {
      {"Return", "Return", 0, 0xFF0D},
      {"return", "Return", 0, 0xFF0D},
      {"ctrl+Return", "CTRL+Return", kSendKeyControl, 0xFF0D},
      {"Control+kp_enter", "CTRL+KP_Enter", kSendKeyControl, 0xFF8D},
      {"shift+alt+ctrl+logo+f12", "CTRL+ALT+SHIFT+LOGO+F12",
       kSendKeyControl | kSendKeyAlt | kSendKeyShift | kSendKeyLogo, 0xFFC9},
      {"F1", "F1", 0, 0xFFBE},
      {"f24", "F24", 0, 0xFFD5},
      {"super+S", "LOGO+s", kSendKeyLogo, 0x73},
      {"ALT+7", "ALT+7", kSendKeyAlt, 0x37},
      {"ctrl+space", "CTRL+space", kSendKeyControl, 0x20},
      {"shift+Page_Down", "SHIFT+Page_Down", kSendKeyShift, 0xFF56},
      {"Pause", "Pause", 0, 0xFF13},
  };
  for (const auto& c : cases) {
    const CheckedSendKey got = ParseSendKey(c.text);
    ASSERT_TRUE(got.key) << c.text << ": " << got.problem;
    EXPECT_EQ(got.key->trigger, c.trigger) << c.text;
    EXPECT_EQ(got.key->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(got.key->keysym, c.keysym) << c.text;
  }
  // SendKey's defaults describe Return, so parsing "Return" must give a value equal, field by
  // field, to SendKey{}.
  EXPECT_EQ(*ParseSendKey("Return").key, SendKey{}) << "the default is Return";
}

// The cases cover each refusal reason: an unknown modifier, an empty part from "++", a flag
// repeated in another case, a trailing modifier, and text-typing keys with only SHIFT or with no
// modifier. They also cover names KeyNamed rejects, such as Escape, F0, F01, F25, a non-ASCII
// letter and a trailing newline.
TEST(ParseSendKey, RefusesWhatCannotBeAKeyWithOneReason) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"HYPER+Return", "send_key 'HYPER+Return': 'HYPER' is not CTRL, ALT, SHIFT or LOGO"},
      {"CTRL+ctrl+Return", "send_key 'CTRL+ctrl+Return' names 'ctrl' twice"},
      {"CTRL+ALT", "send_key 'CTRL+ALT' ends in a modifier, not a key"},
      {"a", "send_key 'a' would take that character from every program: add CTRL, ALT or LOGO"},
      {"shift+1",
       "send_key 'shift+1' would take that character from every program: add CTRL, ALT or LOGO"},
      {"space",
       "send_key 'space' would take that character from every program: add CTRL, ALT or LOGO"},
      {"++Return", "send_key '++Return': '' is not CTRL, ALT, SHIFT or LOGO"},
      {"Escape", nullptr},  // it closes quibo's window
      {"F25", nullptr},
      {"F0", nullptr},
      {"F01", nullptr},
      {"", nullptr},
      {"ctrl+\xC3\xA9", nullptr},
      {"ctrl+Return\n", nullptr},
  };
  for (const auto& c : cases) {
    const CheckedSendKey got = ParseSendKey(c.text);
    EXPECT_FALSE(got.key) << c.text;
    // A null problem pins down only the unknown-key form of the message, so the translated help
    // list of keys is left unchecked.
    if (c.problem != nullptr) {
      EXPECT_EQ(got.problem, c.problem) << c.text;
    } else {
      EXPECT_NE(got.problem.find(": no key '"), std::string::npos) << c.text << ": " << got.problem;
    }
    // Every reason must stay on one line, including the one for the text that ends in a newline.
    EXPECT_EQ(got.problem.find('\n'), std::string::npos) << "one line: " << got.problem;
  }
}

}  // namespace
}  // namespace quibo
