// Build helper: puts a few small sample pictures into the given folder when the folder does not
// exist yet, so that a fresh build has something to list.  An existing folder is left alone.
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

namespace {

// Shapes below also spell out 160, 120 and 60 as plain numbers, so a change of size here must be
// carried over to them by hand.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Draws one landscape from three colours, so the two pictures made with it differ in palette
// alone. It paints back to front: sky, sun, land.
void hills(QPainter& p, QColor sky, QColor sun, QColor land) {
  QLinearGradient skyGradient(0, 0, 0, kHeight);
  skyGradient.setColorAt(0, sky.lighter(140));
  skyGradient.setColorAt(1, sky);
  p.fillRect(0, 0, kWidth, kHeight, skyGradient);
  p.setPen(Qt::NoPen);
  p.setBrush(sun);
  p.drawEllipse(QPointF(118, 34), 16, 16);
  QPainterPath ground;
  ground.moveTo(0, 90);
  // With y growing downwards, the control point at 60 lifts the left part into a hill and the one
  // at 110 presses the right part into a dip.
  ground.cubicTo(40, 60, 80, 110, 160, 78);
  ground.lineTo(160, 120);
  ground.lineTo(0, 120);
  ground.closeSubpath();
  p.setBrush(land);
  p.drawPath(ground);
}

void sea(QPainter& p) {
  QLinearGradient water(0, 60, 0, kHeight);
  water.setColorAt(0, QColor(30, 110, 170));
  water.setColorAt(1, QColor(10, 40, 90));
  p.fillRect(0, 0, kWidth, 60, QColor(150, 200, 240));
  p.fillRect(0, 60, kWidth, 60, water);
  p.setPen(QPen(QColor(220, 240, 255), 2));
  // Rows start at y = 70, 82, 94, 106 and 118. y / 12 is odd, even, odd and so on, which shifts
  // every other row by 10 pixels. Arc angles count sixteenths of a degree, so 180 * 16 is a half
  // circle.
  for (int y = 70; y < kHeight; y += 12) {
    for (int x = (y / 12) % 2 * 10; x < kWidth; x += 24) {
      p.drawArc(x, y, 14, 6, 0, 180 * 16);
    }
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(245, 245, 245));
  p.drawPolygon(QPolygonF({QPointF(70, 58), QPointF(90, 58), QPointF(80, 20)}));
}

void night(QPainter& p) {
  p.fillRect(0, 0, kWidth, kHeight, QColor(15, 20, 45));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 250, 200));
  for (int i = 0; i < 40; ++i) {
    // The remainders scatter the stars without a random source, so each run draws the same sky: i
    // = 5 gives (185 % 160, 115 % 80) = (25, 35), a star the moon then covers.
    p.drawEllipse(QPointF((i * 37) % kWidth, (i * 23) % 80), 1, 1);
  }
  QRadialGradient moon(QPointF(40, 35), 18);
  moon.setColorAt(0, QColor(255, 255, 230));
  moon.setColorAt(1, QColor(200, 200, 170));
  p.setBrush(moon);
  p.drawEllipse(QPointF(40, 35), 18, 18);
  p.setBrush(QColor(5, 10, 20));
  p.drawRect(0, 95, kWidth, 25);
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  // An existing folder counts as done even when it is empty: nothing looks inside.
  if (QDir(folder).exists()) {
    return 0;
  }
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  const struct {
    const char* name;
    std::function<void(QPainter&)> draw;
  } pictures[] = {
      {"meadow.jpg",
       [](QPainter& p) {
         hills(p, QColor(90, 160, 230), QColor(255, 210, 60), QColor(60, 150, 70));
       }},
      {"sunset.jpg",
       [](QPainter& p) {
         hills(p, QColor(230, 110, 60), QColor(255, 240, 150), QColor(70, 50, 60));
       }},
      {"sea.jpg", sea},
      {"night.jpg", night},
  };
  for (const auto& picture : pictures) {
    // A new QImage has undefined pixels, so a draw function must fill the whole area before it
    // adds details.
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    picture.draw(painter);
    // The painter has to finish with the image before it is saved.
    painter.end();
    const QString path = folder + QLatin1Char('/') + QLatin1String(picture.name);
    if (!image.save(path, "JPEG", 85)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
