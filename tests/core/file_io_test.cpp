#include "core/file_io.h"

#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace fs = std::filesystem;
using vantrel::file_io::FollowedFile;

namespace {

std::string read_all(FollowedFile& f) {
    std::string out;
    char chunk[7]; // small, so a read that stops short of the end shows
    for (long long n; (n = f.read(chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

class FollowedFileTest : public ::testing::Test {
protected:
    vantrel::test::TempAppDir dir{"vantrel-followed-"};
    fs::path log = dir.path() / "day.log";
};

// The program follows its day's log all day; the operator must still be able to move or
// delete it, and the next append must make a new file of the name, told apart by identity.
TEST_F(FollowedFileTest, AHeldFileCanBeMovedAwayAndTheNextAppendMakesANewOne) {
    ASSERT_TRUE(vantrel::file_io::append_to_file(log, "one\r\n", 0644));
    FollowedFile followed;
    ASSERT_TRUE(followed.open(log));
    EXPECT_EQ(read_all(followed), "one\r\n");
    ASSERT_TRUE(vantrel::file_io::append_to_file(log, "two\r\n", 0644));

    std::error_code ec;
    fs::rename(log, dir.path() / "moved.log", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(vantrel::file_io::append_to_file(log, "three\r\n", 0644));

    const auto named = vantrel::file_io::identity_of(log);
    const auto held = followed.identity();
    ASSERT_TRUE(named && held);
    EXPECT_NE(*named, *held);
    EXPECT_EQ(vantrel::file_io::identity_of(dir.path() / "moved.log"), held);
    EXPECT_FALSE(followed.removed());
    // What was appended before the move is still read from the held file.
    EXPECT_EQ(read_all(followed), "two\r\n");
    EXPECT_EQ(vantrel::test::read_file(log), "three\r\n");
}

TEST_F(FollowedFileTest, AHeldFileCanBeDeletedAndSaysSo) {
    ASSERT_TRUE(vantrel::file_io::append_to_file(log, "one\r\n", 0644));
    FollowedFile followed;
    ASSERT_TRUE(followed.open(log));
    std::error_code ec;
    fs::remove(log, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Windows says so where the file system reports the pending deletion (Wine does not,
    // and keeps the name until the last handle closes).
#ifndef _WIN32
    EXPECT_TRUE(followed.removed());
#endif
    EXPECT_EQ(read_all(followed), "one\r\n");
    followed.close();
    // Let go of, the name is free for the next day's first line.
    ASSERT_TRUE(vantrel::file_io::append_to_file(log, "two\r\n", 0644));
    EXPECT_EQ(vantrel::test::read_file(log), "two\r\n");
}

TEST_F(FollowedFileTest, OnlyRegularFilesAreFollowed) {
    FollowedFile followed;
    EXPECT_FALSE(followed.open(dir.path() / "missing.log"));
    EXPECT_FALSE(followed.open(dir.path()));
    EXPECT_FALSE(followed.is_open());
    EXPECT_EQ(followed.read(nullptr, 0), -1);
    EXPECT_FALSE(vantrel::file_io::identity_of(dir.path() / "missing.log"));
    EXPECT_FALSE(vantrel::file_io::identity_of(dir.path()));
    EXPECT_FALSE(vantrel::file_io::append_to_file(dir.path(), "x", 0644));
}

} // namespace
