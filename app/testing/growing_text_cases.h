// What every implementation of the growing texts of controls.h must show:
// scripts of appends, growing texts and their ends, each with the
// transcript's text at the end. The in-memory controls and the Qt controls
// run the same scripts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/controls.h"
#include "text/types.h"

namespace quibo::test {

// One action on the transcript. For kOpen, text is what the growing text starts with; for kGrow,
// the part added at its end; for kEnd, the whole text it should finally hold. kAppend ignores
// slot.
struct GrowingStep {
  enum class Kind { kAppend, kOpen, kGrow, kEnd };
  Kind kind;
  int slot;  // which growing text (kOpen, kGrow, kEnd)
  Text text;
};

// One named script. Its steps run in order on an empty transcript, and shown is compared with the
// transcript's text afterwards.
struct GrowingCase {
  const char* name;
  std::vector<GrowingStep> steps;
  Text shown;  // the transcript's text at the end
};

// Builds a new vector on every call, so a runner may use the cases without affecting another.
inline std::vector<GrowingCase> GrowingTextCases() {
  using K = GrowingStep::Kind;
  const Text chinese = "\xC4\xE3\xBA\xC3";    // 你好 in GBK
  const Text fourBytes = "\x94\x39\xFC\x36";  // a character beyond the BMP in GB18030
  Text longRun;
  // Of the 20000 rounds, 2858 (i = 0, 7, …, 19999 rounded down) add the 4-byte chinese and 17142
  // add "ab", giving 45716 bytes. The split at 30000 below therefore leaves both parts non-empty.
  for (int i = 0; i < 20000; ++i) longRun += i % 7 == 0 ? chinese : "ab";
  return {
      {"grows at its end and ends",
       {{K::kOpen, 0, "\r\nQ:ab"}, {K::kGrow, 0, "cd"}, {K::kEnd, 0, "\r\nQ:abcdef\r\n"}},
       "\r\nQ:abcdef\r\n"},
      {"entries appended meanwhile stay after it",
       {{K::kOpen, 0, "\r\nQ:1"},
        {K::kAppend, 0, "\r\nU:x\r\n"},
        {K::kGrow, 0, "2"},
        {K::kAppend, 0, "\r\nU:y\r\n"},
        {K::kGrow, 0, "3"},
        {K::kEnd, 0, "\r\nQ:123\r\n"}},
       "\r\nQ:123\r\n\r\nU:x\r\n\r\nU:y\r\n"},
      {"two growing texts never mix",
       {{K::kOpen, 0, "\r\nA:a"},
        {K::kOpen, 1, "\r\nB:b"},
        {K::kGrow, 0, "a"},
        {K::kGrow, 1, "b"},
        {K::kGrow, 0, "a\r\n"},
        {K::kEnd, 1, "\r\nB:bb\r\n"},
        {K::kGrow, 0, "a"},
        {K::kEnd, 0, "\r\nA:aa\r\na\r\n"}},
       "\r\nA:aa\r\na\r\n\r\nB:bb\r\n"},
      {"one replaced after the one before it grew",
       {{K::kOpen, 0, "\r\nA:a"},
        {K::kOpen, 1, "\r\nB:wrong"},
        {K::kGrow, 0, "aa"},
        {K::kEnd, 1, "\r\nB:right\r\n"},
        {K::kEnd, 0, "\r\nA:aaa\r\n"}},
       "\r\nA:aaa\r\n\r\nB:right\r\n"},
      {"a line break split between two parts",
       {{K::kOpen, 0, "\r\nQ:x\r"}, {K::kGrow, 0, "\ny\r"}, {K::kEnd, 0, "\r\nQ:x\r\ny\r\n"}},
       "\r\nQ:x\r\ny\r\n"},
      {"Chinese and four-byte characters",
       {{K::kOpen, 0, "\r\nQ:" + chinese},
        {K::kGrow, 0, fourBytes},
        {K::kGrow, 0, chinese},
        {K::kEnd, 0, "\r\nQ:" + chinese + fourBytes + chinese + "\r\n"}},
       "\r\nQ:" + chinese + fourBytes + chinese + "\r\n"},
      {"a long line grown in parts",
       {{K::kOpen, 0, "\r\nQ:"},
        {K::kAppend, 0, "\r\nU:after\r\n"},
        {K::kGrow, 0, longRun.substr(0, 30000)},
        {K::kGrow, 0, longRun.substr(30000)},
        {K::kEnd, 0, "\r\nQ:" + longRun + "\r\n"}},
       "\r\nQ:" + longRun + "\r\n\r\nU:after\r\n"},
      {"a whole that does not begin with what was given takes its place",
       {{K::kOpen, 0, "\r\nQ:wrong"},
        {K::kAppend, 0, "\r\nU:z\r\n"},
        {K::kGrow, 0, " words"},
        {K::kEnd, 0, "\r\nQ:right\r\n"}},
       "\r\nQ:right\r\n\r\nU:z\r\n"},
      {"an unknown growing text appends the whole",
       {{K::kAppend, 0, "\r\nU:a\r\n"}, {K::kEnd, 7, "\r\nQ:b\r\n"}},
       "\r\nU:a\r\n\r\nQ:b\r\n"},
  };
}

// Carries out `steps` on the transcript, which starts empty.
inline void RunGrowingSteps(const std::vector<GrowingStep>& steps) {
  // Maps each script's slot number to the handle returned when it was opened. operator[]
  // default-constructs a GrowingText for a slot never opened, so the "unknown growing text" case
  // (slot 7) hands that default handle to EndGrowingText and expects the whole text appended.
  std::map<int, GrowingText> opened;
  for (const GrowingStep& step : steps) {
    switch (step.kind) {
      case GrowingStep::Kind::kAppend:
        AppendText(Control::kTranscript, step.text);
        break;
      case GrowingStep::Kind::kOpen:
        // Opening a slot again replaces its stored handle; the earlier growing text stays in the
        // transcript.
        opened[step.slot] = AppendGrowingText(Control::kTranscript, step.text);
        break;
      case GrowingStep::Kind::kGrow:
        // Grow and end look the handle up by slot, so a case may interleave several slots in any
        // order.
        GrowText(Control::kTranscript, opened[step.slot], step.text);
        break;
      case GrowingStep::Kind::kEnd:
        EndGrowingText(Control::kTranscript, opened[step.slot], step.text);
        break;
    }
  }
}

}  // namespace quibo::test
