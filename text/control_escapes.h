// Text from the network, the user or a file, made safe to write to a
// terminal or a log: control characters never reach the terminal as
// themselves, where they could move the cursor, retitle the window, clear the
// screen or write the clipboard; they are written visibly instead. The
// controls are C0 (bytes below 0x20), DEL (0x7F) and C1 (U+0080..U+009F,
// "\xC2\x80".."\xC2\x9F" in UTF-8); a byte that is not part of well-formed
// UTF-8 is escaped too, so that no terminal reading bytes as Latin-1 finds a
// C1 control in it. Well-formed UTF-8 text is otherwise kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace quibo {

// One line of a log: every control and every stray byte as "\xhh", and the
// backslash itself as "\x5c", so that nothing in the text can pass for an
// escape or for the start of another line.
// EscapeForLog("/a\nb") == "/a\\x0ab"; EscapeForLog("a\\b") == "a\\x5cb".
[[nodiscard]] std::string EscapeForLog(std::string_view text);

// A value quoted inside a message: every control and every stray byte as
// "\xHH"; a backslash stays. EscapeForMessage("h\r\n") == "h\\x0D\\x0A".
[[nodiscard]] std::string EscapeForMessage(std::string_view text);

// `text` in single quotes, escaped as EscapeForMessage does: how a message
// quotes a value. QuotedForMessage("a\nb") == "'a\\x0Ab'".
[[nodiscard]] std::string QuotedForMessage(std::string_view text);

// Text printed for a person to read (stored transcript entries): line breaks
// and tabs stay, every other control and every stray byte becomes "\xhh".
// EscapeForTerminal("hi\x1b]0;x\x07\n") == "hi\\x1b]0;x\\x07\n".
[[nodiscard]] std::string EscapeForTerminal(std::string_view text);

// An address quoted in a message: every byte that is not printable ASCII as
// "%XX", as URLs escape. EscapeUrlForMessage("http://h/a\nb") == "http://h/a%0Ab".
[[nodiscard]] std::string EscapeUrlForMessage(std::string_view url);

}  // namespace quibo
