#include <gtest/gtest.h>

#include <QApplication>

// The message boxes of the update need a QApplication on the main thread. Test discovery
// runs this binary without the test's environment, so fall back to offscreen here too.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
