// Starts the default decoys inside a network namespace made for the test, where ports
// 21 to 33890 are free, and probes every one (decoys_default_ports_probe does the work).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(DefaultPortsNetns, AllDefaultPortsInAFreshNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace (unshare --net)";
    if (std::system("unshare --net --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare --net is not available here";

    // The probe brings loopback up itself; its output comes back for the failure message.
    const std::string command = "VANTREL_DECOY_NETNS=1 unshare --net --fork -- '" DEFAULT_PORTS_PROBE "' "
                                "--gtest_filter='DefaultPortsInNamespace.*' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), out)) > 0;)
        text.append(buf.data(), n);
    const int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // Every probe ran: none skipped for want of the namespace.
    EXPECT_NE(text.find("[  PASSED  ] "), std::string::npos) << text;
    EXPECT_EQ(text.find("[  SKIPPED ]"), std::string::npos) << text;
}

} // namespace
