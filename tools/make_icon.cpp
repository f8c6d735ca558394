// Writes quibo's icon, a green speech bubble with three white dots on a
// transparent ground, drawn once as a path on a 128-unit square:
//   OUTDIR/quibo.png                              128 px, the window's own icon
//   OUTDIR/hicolor/SIZExSIZE/apps/org.quibo.quibo.png   16, 24, 32, 48, 64, 128, 256 px
//   OUTDIR/hicolor/scalable/apps/org.quibo.quibo.svg    the same path as SVG
//
//   make_icon OUTDIR
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <string>

namespace {

// Every drawing coordinate is in units of a 128-unit square. Png scales them by size / kUnits, for
// example 0.125 at 16 px.
constexpr double kUnits = 128;
// These are the hicolor PNG sizes. 128 px is also written separately as quibo.png.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
const QColor kOutline(96, 118, 62);
const QColor kFill(164, 185, 127);
// The pen width is in units and scales with the image, so 4 units is 0.5 px at 16 px.
constexpr double kOutlineWidth = 4;
constexpr double kDotRadius = 9;

// The rounded body spans (8,14) to (120,94). United with the tail triangle, it becomes one
// outline, so the stroke draws no line where the tail overlaps the body.
QPainterPath Bubble() {
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(8, 14, 112, 80), 26, 26);
  QPainterPath tail;
  tail.moveTo(30, 84);
  tail.lineTo(22, 116);
  tail.lineTo(58, 90);
  tail.closeSubpath();
  return bubble.united(tail);
}

// Dots 0 to 2 sit at x 40, 64 and 88, all on y 54.
QPointF Dot(int i) {
  return {40.0 + 24 * i, 54};
}

// The image is filled transparent first so that everything outside the bubble stays clear.
QImage Png(int size) {
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / kUnits, size / kUnits);
  painter.setPen(QPen(kOutline, kOutlineWidth));
  painter.setBrush(kFill);
  painter.drawPath(Bubble());
  // With no pen, the white dots get no outline.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  for (int i = 0; i < 3; ++i) painter.drawEllipse(Dot(i), kDotRadius, kDotRadius);
  return icon;
}

// The path as SVG path data: moves, lines and cubic curves.
std::string PathData(const QPainterPath& path) {
  std::string d;
  char number[64];
  auto point = [&](const QPainterPath::Element& e) {
    std::snprintf(number, sizeof number, "%.3f %.3f ", e.x, e.y);
    d += number;
  };
  // Qt stores a cubic as a CurveTo element followed by two data elements. The i + 2 check keeps
  // elementAt in range, and the two ++i consume those elements.
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      d += "M ";
      point(e);
    } else if (e.isLineTo()) {
      d += "L ";
      point(e);
    } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
      d += "C ";
      point(e);
      point(path.elementAt(++i));
      point(path.elementAt(++i));
    }
  }
  return d + "Z";
}

std::string Svg() {
  char head[512];
  // Only the fixed preamble and the colours go through this buffer. The path data of any length is
  // appended as a std::string afterwards.
  std::snprintf(head, sizeof head,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" "
                "viewBox=\"0 0 128 128\">\n"
                "  <path fill=\"#%02x%02x%02x\" stroke=\"#%02x%02x%02x\" stroke-width=\"%g\" "
                "fill-rule=\"nonzero\" d=\"",
                kFill.red(), kFill.green(), kFill.blue(), kOutline.red(), kOutline.green(),
                kOutline.blue(), kOutlineWidth);
  std::string svg = head + PathData(Bubble()) + "\"/>\n";
  for (int i = 0; i < 3; ++i) {
    char dot[128];
    std::snprintf(dot, sizeof dot, "  <circle fill=\"#ffffff\" cx=\"%g\" cy=\"%g\" r=\"%g\"/>\n",
                  Dot(i).x(), Dot(i).y(), kDotRadius);
    svg += dot;
  }
  return svg + "</svg>\n";
}

// The parent folder (for example hicolor/48x48/apps) is created first. If that fails, no save is
// tried.
bool Save(const QImage& image, const QString& path) {
  return QDir().mkpath(QFileInfo(path).path()) && image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTDIR\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  bool ok = Save(Png(128), out + "/quibo.png");
  for (const int size : kSizes) {
    // Once ok is false, the && stops any further file from being written.
    ok = ok && Save(Png(size),
                    QStringLiteral("%1/hicolor/%2x%2/apps/org.quibo.quibo.png").arg(out).arg(size));
  }
  const QString svgPath = out + "/hicolor/scalable/apps/org.quibo.quibo.svg";
  QFile svg(svgPath);
  const std::string text = Svg();
  // A short write counts as a failure, just like a failed open.
  ok = ok && QDir().mkpath(QFileInfo(svgPath).path()) && svg.open(QIODevice::WriteOnly) &&
       svg.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
  if (!ok) {
    std::fprintf(stderr, "make_icon: cannot write the icons into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
