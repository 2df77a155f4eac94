#include <gtest/gtest.h>

#include <QApplication>

// The message boxes of the update need a QApplication on the main thread.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
