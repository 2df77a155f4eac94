/*
 * Table-driven tests of the update logic that needs no network or files: finding the announced
 * hash in the version page, deciding whether to record, offer or ignore it, turning zip entry
 * names into safe relative components, joining the source URL and hashing the archive. Each row
 * carries a name that is streamed into the failure message, so a failing case points at its row.
 */
#include "update/version_check.h"
#include "update/zip_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel::update {
namespace {

// 64 lower-case hex digits, the length of a SHA-256 hex digest.
const std::string H = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(VersionPage, FirstExactMarkerOnly) {
    struct Row {
        const char* name;
        std::string page;
        std::optional<std::string> hash;
    };
    // Only the exact form `<strong id="shaCode">`, directly followed by lower-case hex digits and
    // then `</strong>`, counts. Any other attribute, blank or quote style is no match. A marker
    // whose content is not hex is skipped and the search moves on to the next one, so "xyz" then
    // "dead" gives "dead". Invalid UTF-8 anywhere in the page, including an overlong encoding,
    // rejects the whole page.
    const Row rows[] = {
        {"plain", "<p><strong id=\"shaCode\">" + H + "</strong></p>", H},
        {"short digits", "<strong id=\"shaCode\">a</strong>", "a"},
        {"first of two", "<strong id=\"shaCode\">abc</strong><strong id=\"shaCode\">def</strong>", "abc"},
        {"broken first, good second", "<strong id=\"shaCode\">xyz</strong> <strong id=\"shaCode\">dead</strong>",
         "dead"},
        {"upper-case digits", "<strong id=\"shaCode\">ABCDEF</strong>", std::nullopt},
        {"mixed case stops the run", "<strong id=\"shaCode\">abcDEF</strong>", std::nullopt},
        {"extra attribute", "<strong class=\"x\" id=\"shaCode\">abc</strong>", std::nullopt},
        {"extra attribute after", "<strong id=\"shaCode\" class=\"x\">abc</strong>", std::nullopt},
        {"blank before >", "<strong id=\"shaCode\" >abc</strong>", std::nullopt},
        {"blank inside", "<strong id=\"shaCode\"> abc</strong>", std::nullopt},
        {"single quotes", "<strong id='shaCode'>abc</strong>", std::nullopt},
        {"empty hash", "<strong id=\"shaCode\"></strong>", std::nullopt},
        {"no closing tag", "<strong id=\"shaCode\">abc", std::nullopt},
        {"other id", "<strong id=\"sha\">abc</strong>", std::nullopt},
        {"no marker", "<html></html>", std::nullopt},
        {"empty page", "", std::nullopt},
        {"UTF-8 around the marker", "\xc3\xa9<strong id=\"shaCode\">abc</strong>\xe2\x82\xac", "abc"},
        {"invalid UTF-8 anywhere", "\xff<strong id=\"shaCode\">abc</strong>", std::nullopt},
        {"overlong encoding", "\xc0\xaf<strong id=\"shaCode\">abc</strong>", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_version_page(row.page), row.hash) << row.name;
}

TEST(VersionDecision, OutcomesTable) {
    using Kind = CheckDecision::Kind;
    struct Row {
        const char* name;
        std::optional<std::string> announced;
        std::optional<std::string> installed; // nullopt: unreadable
        CheckDecision expected;
    };
    // A default CheckDecision is the no-action result. An empty installed hash means a first
    // check, so the announced hash is only recorded and not offered. A differing hash, compared
    // case-sensitively, is offered. An unreadable lock gives no action rather than an offer.
    const Row rows[] = {
        {"no marker", std::nullopt, "abc", {}},
        {"no marker, no lock", std::nullopt, "", {}},
        {"first check records", "abc", "", {Kind::record_hash, "abc"}},
        {"equal", "abc", "abc", {}},
        {"different", "abc", "abd", {Kind::offer, "abc"}},
        {"case-sensitive compare", "abc", "ABC", {Kind::offer, "abc"}},
        {"lock unreadable", "abc", std::nullopt, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decide_update(row.announced, row.installed), row.expected) << row.name;
}

TEST(ZipEntryPath, EveryNameLandsInside) {
    struct Row {
        const char* name;
        std::string entry;
        std::string path; // components joined by "/"; "" = no path
    };
    // Every name becomes components inside the target directory. Drive letters and UNC server and
    // share prefixes are removed, and ".", ".." and empty components are dropped. Later colons and
    // reserved characters become "_", and trailing dots and blanks are trimmed. Example: "C:C:/x"
    // loses only the first "C:", and the second turns into "C_", giving "C_/x". "\\server" has no
    // share after it, so "server" stays as a component.
    const Row rows[] = {
        {"plain", "HoneypotVantrel", "HoneypotVantrel"},
        {"nested", "resources/icon.ico", "resources/icon.ico"},
        {"directory entry", "resources/", "resources"},
        {"backslashes", "resources\\icon.ico", "resources/icon.ico"},
        {"parent components", "../../etc/passwd", "etc/passwd"},
        {"parent in the middle", "a/../b", "a/b"},
        {"dot components", "./a/./b", "a/b"},
        {"empty components", "a//b", "a/b"},
        {"leading separator", "/etc/passwd", "etc/passwd"},
        {"leading backslash", "\\Windows\\x.dll", "Windows/x.dll"},
        {"drive letter", "C:/Windows/x.dll", "Windows/x.dll"},
        {"drive letter, relative", "c:x.dll", "x.dll"},
        {"drive letter then parents", "D:\\..\\..\\x", "x"},
        {"UNC prefix", "\\\\server\\share\\dir\\x", "dir/x"},
        {"UNC prefix, slashes", "//server/share/x", "x"},
        {"UNC server alone", "\\\\server", "server"},
        {"colon later on", "a/b:c", "a/b_c"},
        {"second drive is text", "C:C:/x", "C_/x"},
        {"reserved characters", "a<b>c|d\"e?f*g:h", "a_b_c_d_e_f_g_h"},
        {"trailing dots", "name...", "name"},
        {"trailing blanks and dots", "dir. . /file .", "dir/file"},
        {"only dots and blanks", ". ./...", ""},
        {"leading dots kept", ".hidden/..x", ".hidden/..x"},
        {"triple dot component dropped", ".../x", "x"},
        {"parents only", "../..", ""},
        {"empty", "", ""},
        {"UTF-8 kept", "caf\xc3\xa9/\xe2\x82\xac.txt", "caf\xc3\xa9/\xe2\x82\xac.txt"},
        // The system ends a name at NUL, so "..<NUL>x" would name the parent there.
        {"NUL in a component", std::string("..\0x/.\0/etc", 11), ".._x/._/etc"},
        {"NUL then dots", std::string("a\0..", 4), "a_"},
    };
    // Besides the joined result, each component is checked on its own. This way a row cannot pass
    // just because joining happened to produce the expected text.
    for (const auto& row : rows) {
        auto parts = sanitize_zip_entry_path(row.entry);
        EXPECT_EQ(join_components(parts), row.path) << row.name;
        for (const auto& p : parts) {
            EXPECT_NE(p, "..") << row.name;
            EXPECT_EQ(p.find_first_of("/\\:<>|\"?*"), std::string::npos) << row.name;
        }
    }
}

// The base URL and the name are joined with exactly one slash, whether or not the base already
// ends in one.
TEST(UpdateSource, JoinsOneSlash) {
    EXPECT_EQ(source_url("https://h/p", "index.html"), "https://h/p/index.html");
    EXPECT_EQ(source_url("https://h/p/", "index.html"), "https://h/p/index.html");
    EXPECT_EQ(source_url("https://h", RELEASE_ARCHIVE), "https://h/HoneypotVantrel_Deployment.zip");
}

// Expected digests for the empty input and for "abc", in lower-case hex.
TEST(ArchiveHash, Sha256LowerHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace vantrel::update
