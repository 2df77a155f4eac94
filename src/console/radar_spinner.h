#pragma once

#include <QTimer>
#include <QWidget>

namespace vantrel {

// The turning radar of the header badge: rings, cross-hair, a clockwise sweep with a fading tail.
class RadarSpinnerWidget : public QWidget {
    Q_OBJECT
public:
    explicit RadarSpinnerWidget(QWidget* parent = nullptr);

    int current_angle() const { return angle; }
    QTimer* rotation_timer() const { return timer; }

public slots:
    void rotate();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int angle = 0;
    QTimer* timer = nullptr;
};

} // namespace vantrel
