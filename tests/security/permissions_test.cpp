// Secrets on disk: the dashboard's private key and the settings file (which may hold the
// dashboard password and the webhook address) are readable by their owner only, whatever
// the umask, and also when a settings file readable by others was there before.
#include "core/app_files.h"
#include "core/settings.h"
#include "dashboard/certificate.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace vantrel {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

// The umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }

private:
    mode_t previous;
};

TEST(SecretFiles, OwnerOnly) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Umask umask(mask);
        test::TempAppDir app;

        generate_local_ssl_certificate();
        ASSERT_TRUE(std::filesystem::exists(KEY_FILE()));
        EXPECT_EQ(mode_of(KEY_FILE()) & 077, 0u) << std::oct << mode_of(KEY_FILE());

        Settings settings = default_config();
        settings["web_pass"] = "s3cret";
        ASSERT_TRUE(save_config(settings));
        EXPECT_EQ(mode_of(CONFIG_FILE()) & 077, 0u) << std::oct << mode_of(CONFIG_FILE());

        // A file others could read, written by hand: the next save leaves it owner-only.
        test::write_file(CONFIG_FILE(), R"({"webhook_url": "https://hooks.example/secret"})");
        std::filesystem::permissions(CONFIG_FILE(), std::filesystem::perms(0644));
        ASSERT_TRUE(save_config(load_config()));
        EXPECT_EQ(mode_of(CONFIG_FILE()) & 077, 0u) << std::oct << mode_of(CONFIG_FILE());
    }
}

} // namespace
} // namespace vantrel
