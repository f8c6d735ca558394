// The flat control skin: an application style sheet, so it covers the
// standard controls that exist and every one created later (the message
// box's button included). Labels and pictures are left as they are.
#pragma once

#include <QString>

namespace quibo {

// The style sheet of colour scheme `scheme` (1, 2 or 3; any other number
// counts as 2). Edit boxes are framed in RGB(127, 157, 185), RGB(164, 185, 127)
// and RGB(185, 164, 127) in schemes 1, 2 and 3.
[[nodiscard]] QString SkinStyleSheet(int scheme);

}  // namespace quibo
