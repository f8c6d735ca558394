#!/usr/bin/python3
"""quibo's catalogues against its sources and its own output.

- every text of every catalogue is translated (no "unfinished", "vanished"
  or "obsolete"), keeps the %N markers of its source and its final newline;
- lupdate over the sources, into a copy of each catalogue, finds no text
  the catalogue lacks and none it holds that the sources no longer mark;
- no message call in quibo's sources (app/ and web/: the lines it writes
  to a terminal, the refusals and reasons they carry) holds a literal that
  is not marked;
- every line of `quibo --help` in English is a marked text, and under
  zh_CN.UTF-8 each option is described as the catalogue says;
- the window's own texts are in no catalogue: they never pass through one.

  catalogue_test.py SOURCE_ROOT QUIBO LUPDATE
"""
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT, QUIBO, LUPDATE = sys.argv[1:4]
del sys.argv[1:4]
CATALOGUES = os.path.join(ROOT, "app", "translations")

# The window's own texts, byte for byte as it shows them: the caption, the
# button, the message box, the transcript's labels.
WINDOW_TEXTS = [
    "Quibo聊天机器人，可以和他聊任何内容，点击send或敲回车键（需要网络！）",
    "send", "说点什么吧！", "提示", "屌丝：", "Quibo：",
]

# The routines that carry a text to the user: the literal in a call of
# one of them must be marked for translation.
MESSAGE_CALLS = {"fprintf", "fputs", "puts", "printf", "Say", "FallBack", "CallRequest",
                 "Consider", "Refused", "Problem", "Stop", "ReportFailure"}
MARKERS = {"Tr", "QT_TRANSLATE_NOOP", "QUIBO_TR_NOOP"}


def catalogue_files():
    return sorted(os.path.join(CATALOGUES, name) for name in os.listdir(CATALOGUES)
                  if name.startswith("quibo_") and name.endswith(".ts"))


def messages(path):
    """(context, source, translation element) of each message in a .ts."""
    root = ET.parse(path).getroot()
    for context in root.iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            yield name, message.findtext("source"), message.find("translation")


def markers(text):
    return sorted(re.findall(r"%[1-9]", text))


def lupdate_sources():
    """Sources in quibo's code, as lupdate finds them, per context."""
    with tempfile.TemporaryDirectory() as scratch:
        ts = os.path.join(scratch, "quibo_xx.ts")
        with open(ts, "w", encoding="utf-8") as out:
            out.write('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n'
                      '<TS version="2.1" language="xx">\n</TS>\n')
        subprocess.run([os.path.join(CATALOGUES, "update.sh"), ROOT, ts], check=True,
                       env=dict(os.environ, QUIBO_LUPDATE=LUPDATE), capture_output=True)
        return {(context, source) for context, source, _ in messages(ts)}


def literals_in_message_calls(text):
    """(line, literal, call) for each string literal whose innermost
    enclosing call is a message call and no enclosing call marks it."""
    found = []
    calls = []  # the name before each open parenthesis
    i, line, n = 0, 1, len(text)
    last_word = ""
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            line += text.count("\n", i, end)
            i = end + 2
            continue
        if c == "\n":
            line += 1
        if c == "'" and not (i > 0 and (text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            literal = text[i + 1:j]
            names = [name for name in calls if name]
            if names and not (set(names) & MARKERS) and calls[-1] in MESSAGE_CALLS:
                found.append((line, literal, calls[-1]))
            i = j + 1
            last_word = ""
            continue
        if c.isalnum() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            last_word = text[i:j]
            i = j
            continue
        if c == "(":
            calls.append(last_word)
        elif c == ")" and calls:
            calls.pop()
        if not c.isspace():
            last_word = ""
        i += 1
    return found


def needs_words(literal):
    """A literal a user reads as words: not a separator, a format, the
    program's name or a single name such as a D-Bus method's."""
    words = re.sub(r"\\(x[0-9A-Fa-f]+|.)", " ", literal)
    words = re.sub(r"%[-0-9.]*(z|l|ll)?[sdufc]", " ", words)
    words = re.sub(r"\bquibo\b", " ", words)
    return re.search(r"[A-Za-z]{2,}[^A-Za-z]+[A-Za-z]{2,}", words) is not None


def run_quibo(language, *arguments):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "DISPLAY", "WAYLAND_DISPLAY",
                                "QUIBO_SERVICE")}
    environment["LANG"] = language
    with tempfile.TemporaryDirectory() as home:
        environment["XDG_CONFIG_HOME"] = home
        return subprocess.run([QUIBO, *arguments], env=environment, capture_output=True,
                              text=True, timeout=60)


def option_descriptions(help_text):
    """{option: description with its lines joined} from a --help text."""
    options, current = {}, None
    for line in help_text.split("\n"):
        start = re.match(r"^  (-\w, )?(--[a-z-]+)( <[A-Z]+>)? +(.*)$", line)
        if start:
            current = start.group(2)
            options[current] = [start.group(4)]
        elif current and line.startswith("    "):
            options[current].append(line.strip())
        else:
            current = None
    return options


def joined(pieces):
    """Lines put back together: a space between two words, none between
    CJK characters."""
    out = ""
    for piece in pieces:
        if out and out[-1].isascii() and piece[0].isascii():
            out += " "
        out += piece
    return out


class Catalogues(unittest.TestCase):
    def test_every_text_is_translated_with_its_markers(self):
        files = catalogue_files()
        self.assertIn(os.path.join(CATALOGUES, "quibo_zh_CN.ts"), files)
        for path in files:
            language = os.path.basename(path)[len("quibo_"):-len(".ts")]
            self.assertEqual(ET.parse(path).getroot().get("language"), language, path)
            for context, source, translation in messages(path):
                where = f"{os.path.basename(path)}: {source!r}"
                self.assertEqual(context, "quibo", where)
                self.assertIsNotNone(translation, where)
                self.assertNotIn(translation.get("type"), ("unfinished", "vanished", "obsolete"),
                                 where)
                self.assertTrue(translation.text, where)
                self.assertEqual(markers(translation.text), markers(source), where)
                self.assertEqual(translation.text.endswith("\n"), source.endswith("\n"), where)

    def test_catalogues_hold_what_the_sources_mark(self):
        marked = lupdate_sources()
        self.assertGreater(len(marked), 50)
        for path in catalogue_files():
            held = {(context, source) for context, source, _ in messages(path)}
            self.assertEqual(sorted(marked - held), [], f"{path} lacks these (run update.sh)")
            self.assertEqual(sorted(held - marked), [], f"{path} holds texts no longer marked")

    def test_message_calls_hold_only_marked_literals(self):
        unmarked = []
        for folder, subfolders, names in itertools.chain(
                *(os.walk(os.path.join(ROOT, top)) for top in ("app", "web"))):
            subfolders[:] = [name for name in subfolders if name != "testing"]
            for name in names:
                if not name.endswith((".cpp", ".h")) or name.endswith(("_test.cpp", "_fuzz.cpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source:
                    for line, literal, call in literals_in_message_calls(source.read()):
                        if needs_words(literal):
                            unmarked.append(f"{os.path.relpath(path, ROOT)}:{line}: "
                                            f"{call}(\"{literal}\")")
        self.assertEqual(unmarked, [], "texts a user reads that are not marked for translation")

    def test_the_scan_finds_an_unmarked_line(self):
        # The scan itself: a line said in English only is found; marked ones,
        # separators and formats without words are not.
        found = literals_in_message_calls(
            'void f() {\n'
            '  std::fprintf(stderr, "quibo: the robot is gone: %s\\n", why.c_str());\n'
            '  std::fputs(Tr("quibo", "quibo: marked\\n").c_str(), stderr);\n'
            '  Say(Filled(Tr("quibo", "%1 x"), {"a b"}));  // "quoted in a comment"\n'
            '  FallBack(QT_TRANSLATE_NOOP("quibo", "no bus"), Step::kGone);\n'
            '  std::fputs("\\n", stderr);\n'
            '}\n')
        self.assertEqual([(line, literal) for line, literal, _ in found
                          if needs_words(literal)],
                         [(2, "quibo: the robot is gone: %s\\n")])

    def test_help_is_marked_and_said_in_chinese(self):
        english = run_quibo("C.UTF-8", "--help")
        chinese = run_quibo("zh_CN.UTF-8", "--help")
        self.assertEqual((english.returncode, chinese.returncode), (0, 0))
        sources = {source: translation.text
                   for _, source, translation in messages(os.path.join(CATALOGUES,
                                                                       "quibo_zh_CN.ts"))}
        patterns = [re.compile(re.escape(source.strip()).replace("%1", ".*")
                               .replace("%2", ".*").replace("%3", ".*") + r"( [A-Za-z_]+)*")
                    for source in sources]
        english_options = option_descriptions(english.stdout)
        chinese_options = option_descriptions(chinese.stdout)
        self.assertGreater(len(english_options), 10)
        self.assertEqual(sorted(chinese_options), sorted(english_options))
        for option, lines in english_options.items():
            description = joined(lines)
            self.assertIn(description, sources, f"{option}: not marked")
            self.assertEqual(joined(chinese_options[option]).replace(" ", ""),
                             sources[description].replace(" ", ""), option)
        described = {line for lines in english_options.values() for line in lines}
        for line in english.stdout.split("\n"):
            text = line.strip()
            if not text or text in described or re.match(r"^(-\w, )?--[a-z-]+", text):
                continue
            self.assertTrue(any(pattern.fullmatch(text) for pattern in patterns),
                            f"--help says {text!r}, which is not marked")
            prose = text.split(":")[0]
            if re.search("[A-Za-z]{3,} [A-Za-z]{3,}", prose):
                self.assertNotIn(prose, chinese.stdout, "stays English under zh_CN")

    def test_window_texts_pass_through_no_catalogue(self):
        for path in catalogue_files():
            for _, source, translation in messages(path):
                for text in WINDOW_TEXTS:
                    self.assertNotEqual(source, text, path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
