#include "app/icons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <functional>

namespace kesto {

namespace {

constexpr int kIconSize = 32;

// Colours of one look of an icon.
struct Look {
  // The looks below are filled by position, so changing this order swaps colours without a compile
  // error.
  QColor body, accent, line, door, alarm, chip;
};

const Look kNormal{QColor(230, 180, 60), QColor(0, 128, 0),    QColor(60, 60, 60),
                   QColor(150, 100, 60), QColor(200, 0, 0),    QColor(40, 40, 40)};
const Look kHot{QColor(255, 210, 90),    QColor(0, 180, 0),    QColor(20, 20, 20),
                QColor(180, 125, 75),    QColor(255, 40, 40),  QColor(40, 40, 40)};
const Look kDisabled{QColor(200, 200, 200), QColor(160, 160, 160), QColor(140, 140, 140),
                     QColor(215, 215, 215), QColor(160, 160, 160), QColor(150, 150, 150)};

using Painter = std::function<void(QPainter&, const Look&)>;

QPixmap DrawPixmap(const Painter& draw, const Look& look, int size = kIconSize) {
  QPixmap pm(size, size);
  // A new pixmap's content is undefined, so it is cleared before anything is painted.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawing code stays in 32-unit coordinates at any size; pen widths scale too, so 1.2 becomes
  // 0.6 at 16 pixels.
  p.scale(size / double(kIconSize), size / double(kIconSize));
  draw(p, look);
  return pm;
}

// Normal, hot (mouse over an auto-raised tool button) and disabled looks.
QIcon ThreeLooks(const Painter& draw) {
  QIcon icon;
  icon.addPixmap(DrawPixmap(draw, kNormal), QIcon::Normal);
  icon.addPixmap(DrawPixmap(draw, kHot), QIcon::Active);
  icon.addPixmap(DrawPixmap(draw, kDisabled), QIcon::Disabled);
  return icon;
}

void DrawFolder(QPainter& p, const Look& look) {
  p.setPen(QPen(look.line, 1.2));
  p.setBrush(look.body.darker(115));
  p.drawRoundedRect(QRectF(3, 7, 12, 6), 1.5, 1.5);  // tab
  // Starts at y = 10, over the lower part of the tab (7 to 13), so the two read as one piece.
  p.drawRoundedRect(QRectF(3, 10, 26, 17), 2, 2);    // back
  p.setBrush(look.body);
  QPolygonF front;
  front << QPointF(6, 14) << QPointF(31, 14) << QPointF(27, 27) << QPointF(3, 27);
  p.drawPolygon(front);
  // A small chip on the folder: this is where the ROM images live.
  p.setBrush(look.line);
  p.drawRect(QRectF(13, 17, 8, 6));
}

void DrawExit(QPainter& p, const Look& look) {
  p.setPen(QPen(look.line, 1.2));
  p.setBrush(look.door);
  p.drawRect(QRectF(5, 3, 14, 26));  // door
  p.setBrush(look.line);
  p.drawEllipse(QPointF(16, 16), 1.3, 1.3);  // knob
  p.setPen(QPen(look.alarm, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Drawn last, over the knob; the two head strokes end at the shaft's tip (29, 16).
  p.drawLine(QPointF(17, 16), QPointF(29, 16));
  p.drawLine(QPointF(24, 11), QPointF(29, 16));
  p.drawLine(QPointF(24, 21), QPointF(29, 16));
}

void DrawTest(QPainter& p, const Look& look) {
  p.setPen(QPen(look.line, 1.2));
  p.setBrush(look.body);
  p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
  p.setPen(QPen(look.accent, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // drawPath also fills, closing an open path for that purpose, so the brush is turned off to
  // leave a plain stroke.
  p.setBrush(Qt::NoBrush);
  QPainterPath tick;
  tick.moveTo(9, 16);
  tick.lineTo(14, 22);
  tick.lineTo(24, 9);
  p.drawPath(tick);
}

void DrawRecords(QPainter& p, const Look& look) {
  // A sheet with a bar chart on it.
  p.setPen(QPen(look.line, 1.2));
  p.setBrush(QColor(250, 250, 245));
  p.drawRect(QRectF(4, 3, 24, 26));
  p.setPen(Qt::NoPen);
  p.setBrush(look.accent);
  const double heights[] = {8, 14, 11, 18};
  for (int i = 0; i < 4; ++i) p.drawRect(QRectF(7.5 + i * 5, 26 - heights[i], 3.5, heights[i]));
}

// Pins reach 3 units beyond r on the left and right, so callers leave that room. On return the pen
// is NoPen and the brush light grey: a caller that goes on drawing sets what it needs.
void DrawChip(QPainter& p, const Look& look, const QRectF& r) {
  p.setPen(QPen(look.line, 1.2));
  for (int i = 0; i < 4; ++i) {  // pins on both sides
    // Spreads four pins evenly from 3 below the top to 3 above the bottom: for top 6 and height 20
    // they lie at 9, 13.67, 18.33 and 23. A height of 6 would put them all on one line.
    const double y = r.top() + 3 + i * (r.height() - 6) / 3.0;
    p.drawLine(QPointF(r.left() - 3, y), QPointF(r.left(), y));
    p.drawLine(QPointF(r.right(), y), QPointF(r.right() + 3, y));
  }
  p.setBrush(look.chip);
  p.drawRoundedRect(r, 1.5, 1.5);
  p.setBrush(QColor(220, 220, 220));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(r.left() + 3, r.top() + 3), 1.2, 1.2);
}

void DrawStart(QPainter& p, const Look& look) {
  DrawChip(p, look, QRectF(6, 6, 20, 20));
  // Needed again, since DrawChip has switched the outline off.
  p.setPen(QPen(look.line, 1));
  p.setBrush(look.body);
  QPolygonF bolt;
  bolt << QPointF(18, 4) << QPointF(10, 17) << QPointF(15, 17) << QPointF(13, 28) << QPointF(22, 13)
       << QPointF(17, 13) << QPointF(20, 4);
  p.drawPolygon(bolt);
}

// The case and LED colours are fixed; just the outlines and the chip follow the look, so a
// disabled look would not grey this picture.
void DrawBox(QPainter& p, const Look& look) {
  p.setPen(QPen(look.line, 1.2));
  p.setBrush(QColor(70, 90, 130));
  p.drawRoundedRect(QRectF(2, 8, 28, 18), 2, 2);
  p.setBrush(QColor(0, 200, 0));
  p.drawEllipse(QPointF(7, 13), 2, 2);
  p.setBrush(QColor(220, 0, 0));
  p.drawEllipse(QPointF(13, 13), 2, 2);
  DrawChip(p, look, QRectF(18, 14, 8, 9));
}

}  // namespace

QIcon OpenFileIcon() { return ThreeLooks(DrawFolder); }
QIcon ExitIcon() { return ThreeLooks(DrawExit); }
QIcon TestIcon() { return ThreeLooks(DrawTest); }
QIcon RecordsIcon() { return ThreeLooks(DrawRecords); }
QIcon StartIcon() { return ThreeLooks(DrawStart); }

QImage WindowIconImage(int size) {
  // A QImage can be painted without a QGuiApplication, which a QPixmap needs. That holds for
  // shapes, not for text, so DrawBox must stay free of text.
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / double(kIconSize), size / double(kIconSize));
  DrawBox(p, kNormal);
  return image;
}

QIcon WindowIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(QPixmap::fromImage(WindowIconImage(size)));
  return icon;
}

QPixmap LogoPixmap(int width, int height) {
  QPixmap pm(width, height);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The box, with its socket and two LEDs.
  const QRectF box(6, 10, width - 12, height - 34);
  p.setPen(QPen(QColor(40, 40, 60), 1.5));
  p.setBrush(QColor(70, 90, 130));
  p.drawRoundedRect(box, 6, 6);
  p.setBrush(QColor(30, 30, 30));
  const QRectF socket(box.center().x() - 22, box.top() + 12, 44, box.height() - 24);
  p.drawRoundedRect(socket, 3, 3);
  // At 161 x 105 the socket is 44 x 47 and the chip 24 x 35, leaving 7 pixels between pin ends and
  // socket edge. The LEDs and the button that follow have no outline because DrawChip leaves NoPen
  // set.
  DrawChip(p, kNormal, socket.adjusted(10, 6, -10, -6));
  p.setBrush(QColor(0, 200, 0));
  p.drawEllipse(QPointF(box.left() + 16, box.top() + 16), 5, 5);
  p.setBrush(QColor(220, 0, 0));
  p.drawEllipse(QPointF(box.left() + 16, box.top() + 32), 5, 5);
  // The PROGRAM push-button.
  p.setBrush(QColor(230, 180, 60));
  p.drawEllipse(QPointF(box.right() - 18, box.center().y()), 8, 8);
  QFont f;
  f.setBold(true);
  f.setPixelSize(15);
  p.setFont(f);
  // Text is drawn with the pen, so one must be set again here or the caption would not appear.
  p.setPen(QColor(0, 0, 128));
  p.drawText(QRectF(0, height - 24, width, 22), Qt::AlignCenter, QStringLiteral("KESTO-1"));
  return pm;
}

}  // namespace kesto
