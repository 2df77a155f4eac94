// Shell session recordings behind the dashboard's login: the API gives only plain names in
// sessions/ (never a path the request makes up, never through a link), and the replay page
// carries its player.
#include "core/app_files.h"
#include "core/session_files.h"
#include "dashboard/handler.h"
#include "dashboard/session_replay.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vantrel::dashboard {
namespace {

const std::string AUTH = "Authorization: Basic YWRtaW46cHc=\r\n"; // admin:pw

// Builds a raw GET with a Host line, the given headers and the blank line that ends them, and
// answers it in memory. The settings give web_pass "pw", which is what AUTH carries, so passing ""
// as headers makes a request without the login.
std::string get(const std::string& target, const std::string& headers = AUTH) {
    const RequestContext context{
        "D", [] { return Settings::parse(R"({"web_pass": "pw"})"); }, [] { return FeedSnapshot{}; }, {}, {}};
    return respond_to_bytes("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n", context);
}

// Reads the three status digits after "HTTP/1.1 ". For example, "HTTP/1.1 404 Not Found" gives
// 404. An answer of 12 bytes or fewer yields 0, which matches no expected status.
int status_of(const std::string& answer) {
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(SessionReplay, RecordingsByTheirEventNameOnly) {
    test::TempAppDir dir{"vantrel-replay-"};
    // A minimal recording, a header line and one output event, so the body check below can compare
    // bytes exactly.
    const std::string cast = "{\"version\": 2, \"width\": 80, \"height\": 24}\n[0.1, \"o\", \"root@web01:~# \"]\n";
    // A directory named like a recording, then a file outside sessions/ and a link inside
    // sessions/ pointing to it; each must be refused like a missing file.
    std::filesystem::create_directories(dir.path() / "sessions" / "inner.cast");
    test::write_file(dir.path() / "sessions" / "20240305-100211_203.0.113.7_22_0.cast", cast);
    test::write_file(dir.path() / "secret.cast", "not a recording");
    std::filesystem::create_symlink(dir.path() / "secret.cast", dir.path() / "sessions" / "link.cast");

    const std::string answer = get("/api/session?log=sessions%2F20240305-100211_203.0.113.7_22_0.cast");
    ASSERT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("Content-Type: application/x-asciicast"), std::string::npos);
    EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos);
    // The body must be the file's bytes unchanged, right after the blank line that ends the
    // headers.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + cast)) << answer;
    // The slash may come encoded or plain, and the bare name without the sessions/ prefix is
    // accepted too.
    EXPECT_EQ(status_of(get("/api/session?log=sessions/20240305-100211_203.0.113.7_22_0.cast")), 200);
    EXPECT_EQ(status_of(get("/api/session?log=20240305-100211_203.0.113.7_22_0.cast")), 200);

    // Without the login nothing is told, not even whether it exists.
    EXPECT_EQ(status_of(get("/api/session?log=sessions/20240305-100211_203.0.113.7_22_0.cast", "")), 401);

    // Every refusal gives the same 404, whether the file is missing, the name is malformed or
    // undecodable, escapes the folder, or names a link or a directory, so answers reveal nothing
    // about what lies outside sessions/.
    for (const char* target : {
             "/api/session?log=sessions/none.cast",
             "/api/session",
             "/api/session?log=",
             "/api/session?log=sessions/",
             "/api/session?log=../secret.cast",
             "/api/session?log=sessions/../secret.cast",
             "/api/session?log=sessions%2F..%2Fsecret.cast",
             "/api/session?log=%2e%2e%2fsecret.cast",
             "/api/session?log=..%5Csecret.cast",
             "/api/session?log=%2Fetc%2Fpasswd",
             "/api/session?log=sessions/link.cast",  // a link planted in the folder
             "/api/session?log=sessions/inner.cast", // a directory
             "/api/session?log=.cast",
             "/api/session?log=a.cast%00",
             "/api/session?log=%zz",
         }) {
        EXPECT_EQ(status_of(get(target)), 404) << target;
    }
}

TEST(SessionReplay, NamesTheProgramWrites) {
    // recording_file_name keeps only the plain name after one optional sessions/ prefix. The rows
    // below show it refusing short names, other extensions, nested or doubled folders, blanks, a
    // leading dot, a trailing slash and a colon.
    EXPECT_EQ(recording_file_name("sessions/20240305-100211_2001_db8__1_22_4.cast"),
              "20240305-100211_2001_db8__1_22_4.cast");
    for (const char* bad : {"", "x", "x.cas", "sessions/a/b.cast", "a b.cast", ".hidden.cast", "a.cast/",
                            "sessions/sessions/a.cast", "a:b.cast"})
        EXPECT_FALSE(recording_file_name(bad)) << bad;
}

TEST(SessionReplay, ThePageCarriesItsPlayerAndMayRunItsTerminal) {
    // No a.cast was written anywhere, yet the page is served: the page's answer does not depend on
    // the recording existing.
    const std::string answer = get("/replay?log=sessions%2Fa.cast");
    ASSERT_EQ(status_of(answer), 200);
    const std::size_t policy = answer.find("Content-Security-Policy: ");
    ASSERT_NE(policy, std::string::npos);
    // Cuts out the policy header up to its line end, so the checks below cannot match text
    // elsewhere in the answer.
    const std::string line = answer.substr(policy, answer.find("\r\n", policy) - policy);
    EXPECT_NE(line.find("script-src 'wasm-unsafe-eval' 'sha256-"), std::string::npos) << line;
    EXPECT_NE(line.find("connect-src 'self'"), std::string::npos) << line;
    // Searches only past the 18 characters of 'wasm-unsafe-eval', so only a separate plain
    // unsafe-eval source would be found and fail the check.
    EXPECT_EQ(line.find("unsafe-eval'", line.find("'wasm-unsafe-eval'") + 18), std::string::npos) << line;
    EXPECT_NE(answer.find("AsciinemaPlayer"), std::string::npos);
    // The placeholder comment must not survive in the served page.
    EXPECT_EQ(answer.find("<!-- PLAYER-LIBRARY -->"), std::string::npos);
    EXPECT_EQ(status_of(get("/replay", "")), 401);
}

} // namespace
} // namespace vantrel::dashboard
