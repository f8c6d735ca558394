#include "app/platform/display_text.h"

#include <string>
#include <string_view>

#include "text/converter.h"
#include "text/primitives.h"

namespace quibo {

QString ToDisplayText(const Text& text) {
  const Text lines = ReplaceText(text, "\r\n", "\n");
  // A Text ends at a zero byte, as a terminated string would.
  const std::string_view bytes = std::string_view(lines).substr(0, lines.find('\0'));
  const std::u16string units = convert::ToUtf16(bytes, convert::Charset::kGb18030);
  // Copied unit for unit: QString::fromUtf16 would drop a leading U+FEFF.
  return QString(reinterpret_cast<const QChar*>(units.data()),
                 static_cast<qsizetype>(units.size()));
}

Text FromDisplayText(const QString& display) {
  std::u16string units;
  units.reserve(static_cast<std::size_t>(display.size()) + 4);
  for (qsizetype i = 0; i < display.size(); ++i) {
    const char16_t unit = display[i].unicode();
    if (unit == u'\r' && i + 1 < display.size() && display[i + 1] == u'\n') continue;
    if (unit == u'\n' || unit == QChar::LineSeparator || unit == QChar::ParagraphSeparator) {
      units += u"\r\n";
      continue;
    }
    if (unit == 0) break;
    units += unit;
  }
  return convert::FromUtf16(units, convert::Charset::kGb18030);
}

}  // namespace quibo
