/*
 * Paints each icon with QPainter instead of loading an image, so that the caller chooses the
 * colour. VTMWindowIconImage has draw make the icon at two scales and puts both pixmaps into one
 * QIcon, from which Qt takes the one that suits the screen.
 */
#include "mainwindow/window/VTMWindowIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap draw(VTMWindowIcon icon, const QColor& color, int side, qreal scale) {
  // At side 16 and scale 2 the pixmap has 32 by 32 device pixels, but with the ratio set the
  // painter still counts in 16 units; the shapes below are fractions of that side and need no
  // scaling of their own.
  QPixmap pixmap(qRound(side * scale), qRound(side * scale));
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const qreal s = side;
  switch (icon) {
    case VTMWindowIcon::Search:
      painter.drawEllipse(QRectF(s * 0.16, s * 0.16, s * 0.5, s * 0.5));
      painter.drawLine(QPointF(s * 0.6, s * 0.6), QPointF(s * 0.86, s * 0.86));
      break;
    case VTMWindowIcon::Add:
      pen.setWidthF(1.8);
      painter.setPen(pen);
      painter.drawLine(QPointF(s * 0.5, s * 0.18), QPointF(s * 0.5, s * 0.82));
      painter.drawLine(QPointF(s * 0.18, s * 0.5), QPointF(s * 0.82, s * 0.5));
      break;
    case VTMWindowIcon::Menu:
      for (qreal y : {0.27, 0.5, 0.73}) painter.drawLine(QPointF(s * 0.2, s * y), QPointF(s * 0.8, s * y));
      break;
    case VTMWindowIcon::Clear: {
      painter.setPen(Qt::NoPen);
      QColor fill = color;
      // Replaces whatever alpha the colour came with; the cross on top is white in either
      // appearance.
      fill.setAlphaF(0.55);
      painter.setBrush(fill);
      painter.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
      QPen cross(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap);
      painter.setPen(cross);
      painter.drawLine(QPointF(s * 0.36, s * 0.36), QPointF(s * 0.64, s * 0.64));
      painter.drawLine(QPointF(s * 0.64, s * 0.36), QPointF(s * 0.36, s * 0.64));
      break;
    }
    case VTMWindowIcon::Options: {
      QPainterPath chevron;
      chevron.moveTo(s * 0.28, s * 0.4);
      chevron.lineTo(s * 0.5, s * 0.62);
      chevron.lineTo(s * 0.72, s * 0.4);
      painter.drawPath(chevron);
      break;
    }
  }
  return pixmap;
}

}  // namespace

QIcon VTMWindowIconImage(VTMWindowIcon icon, const QColor& color) {
  QIcon result;
  for (qreal scale : {1.0, 2.0}) result.addPixmap(draw(icon, color, 16, scale));
  return result;
}
