// Tries the SMB and Oracle decoys with smbclient and nmap inside a network namespace made
// for the test (decoys_smb_tns_clients_probe does the work and prints the tools' output).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(SmbTnsClientsNetns, SmbclientAndNmapInAFreshNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace (unshare --net)";
    if (std::system("unshare --net --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare --net is not available here";
    const std::string command = "VANTREL_DECOY_NETNS=1 unshare --net --fork -- '" SMB_TNS_CLIENTS_PROBE "' "
                                "--gtest_filter='SmbTnsClients.*' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), out)) > 0;)
        text.append(buf.data(), n);
    const int status = ::pclose(out);
    std::cout << text;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("[  PASSED  ] 2 tests"), std::string::npos);
}

} // namespace
