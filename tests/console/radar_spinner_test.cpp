// The radar: its fixed size, its timer and where the bright edge of the sweep points.
#include "console/radar_spinner.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace vantrel::test {
namespace {

TEST(RadarSpinner, SizeAndTimer)
{
    RadarSpinnerWidget radar;
    EXPECT_EQ(radar.size(), QSize(18, 18));
    EXPECT_EQ(radar.minimumSize(), QSize(18, 18));
    EXPECT_EQ(radar.maximumSize(), QSize(18, 18));
    ASSERT_NE(radar.rotation_timer(), nullptr);
    EXPECT_EQ(radar.rotation_timer()->parent(), &radar);
    EXPECT_EQ(radar.rotation_timer()->interval(), 35);
    EXPECT_TRUE(radar.rotation_timer()->isActive());
    EXPECT_EQ(radar.current_angle(), 0);
}

TEST(RadarSpinner, AngleStepsByEightAndWrapsAfterFortyFiveTicks)
{
    RadarSpinnerWidget radar;
    radar.rotation_timer()->stop();
    struct Row {
        int ticks;
        int angle;
    };
    int done = 0;
    for (const Row row : {Row{1, 8}, Row{2, 16}, Row{44, 352}, Row{45, 0}, Row{46, 8}, Row{90, 0}}) {
        for (; done < row.ticks; ++done)
            radar.rotate();
        EXPECT_EQ(radar.current_angle(), row.angle) << row.ticks << " ticks";
    }
}

// Alpha of the sweep `degrees` counter-clockwise from 3 o'clock, 5 px from the centre.
int alpha_at(const QImage& image, double degrees)
{
    const double rad = degrees * std::numbers::pi / 180.0;
    // The pixel that holds the point, so its centre lies on the same side of the cross-hair.
    const int x = static_cast<int>(std::floor(9.0 + 5.0 * std::cos(rad)));
    const int y = static_cast<int>(std::floor(9.0 - 5.0 * std::sin(rad)));
    return qAlpha(image.pixel(x, y));
}

QImage render(RadarSpinnerWidget& radar)
{
    QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    radar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(RadarSpinner, BrightEdgeTurnsClockwiseWithTheTailBehindIt)
{
    RadarSpinnerWidget radar;
    radar.rotation_timer()->stop();
    // Angle 0: bright edge at 3 o'clock, the tail above it (counter-clockwise), nothing just below it.
    QImage image = render(radar);
    EXPECT_GT(alpha_at(image, 20), alpha_at(image, -20) + 40);
    EXPECT_GT(alpha_at(image, 5), alpha_at(image, 60));

    // 11 ticks: 88 degrees clockwise, close to 6 o'clock; the tail lies towards 3 o'clock.
    for (int i = 0; i < 11; ++i)
        radar.rotate();
    image = render(radar);
    EXPECT_GT(alpha_at(image, -88 + 20), alpha_at(image, -88 - 20) + 40);
    EXPECT_GT(alpha_at(image, -88 + 5), alpha_at(image, 20));
}

} // namespace
} // namespace vantrel::test
