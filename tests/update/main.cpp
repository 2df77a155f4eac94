#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// The message boxes of the update need a QApplication on the main thread. Test discovery
// runs this binary without the test's environment, so fall back to offscreen here too.
int main(int argc, char** argv) {
    // "--hold N": only stay alive N seconds. The Windows installation test runs a copy of
    // this binary as the executable an update has to replace.
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
