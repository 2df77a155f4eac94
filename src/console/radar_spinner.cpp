#include "console/radar_spinner.h"

#include <QConicalGradient>
#include <QPainter>

#include <algorithm>

namespace vantrel {

RadarSpinnerWidget::RadarSpinnerWidget(QWidget* parent) : QWidget(parent)
{
    setFixedSize(18, 18);
    angle = 0;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &RadarSpinnerWidget::rotate);
    timer->start(35);
}

void RadarSpinnerWidget::rotate()
{
    angle = (angle + 8) % 360;
    update();
}

void RadarSpinnerWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const double cx = width() / 2.0;
    const double cy = height() / 2.0;
    const double r = std::min(cx, cy) - 1.5;
    // Rectangles and line ends are truncated to whole pixels, as the integer overloads draw them.
    const auto i = [](double v) { return static_cast<int>(v); };

    painter.setPen(QPen(QColor(5, 150, 105), 1.0));
    painter.setBrush(Qt::NoBrush);
    const QRect outer(i(cx - r), i(cy - r), i(2 * r), i(2 * r));
    painter.drawEllipse(outer);

    painter.setPen(QPen(QColor(5, 150, 105, 120), 0.8));
    painter.drawEllipse(QRect(i(cx - r / 2), i(cy - r / 2), i(r), i(r)));

    painter.setPen(QPen(QColor(5, 150, 105, 90), 0.8));
    painter.drawLine(i(cx - r), i(cy), i(cx + r), i(cy));
    painter.drawLine(i(cx), i(cy - r), i(cx), i(cy + r));

    // A conical gradient runs counter-clockwise from its start, so starting at -angle turns the
    // bright edge clockwise and leaves the fading tail behind it.
    QConicalGradient sweep(cx, cy, -angle);
    sweep.setColorAt(0.0, QColor(52, 211, 153, 200));
    sweep.setColorAt(0.12, QColor(16, 185, 129, 70));
    sweep.setColorAt(0.25, QColor(16, 185, 129, 0));
    sweep.setColorAt(1.0, QColor(16, 185, 129, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(sweep);
    painter.drawEllipse(outer);

    painter.setBrush(QColor(52, 211, 153));
    painter.drawEllipse(QRect(i(cx - 1.5), i(cy - 1.5), 3, 3));
}

} // namespace vantrel
