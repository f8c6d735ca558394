// The labels that open each entry of the transcript, in GBK: the chat writes
// them, and whatever builds entries of its own (the benchmarks) reads them here.
#pragma once

namespace quibo {

inline constexpr char kUserLabel[] = "\r\n\x8C\xC5\xCB\xBF\xA3\xBA";  // "\r\n屌丝："
inline constexpr char kRobotLabel[] = "\r\nQuibo\xA3\xBA";            // "\r\nQuibo："

}  // namespace quibo
