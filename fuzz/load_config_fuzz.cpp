// The settings file as raw bytes: reading never fails, and whatever it gives saves and
// reads back to the same map.
#include "core/app_files.h"
#include "core/settings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

std::filesystem::path fuzz_dir() {
    static std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/vantrel-fuzz-config-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        vantrel::set_app_dir(made);
        return std::filesystem::path(made);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_dir();
    {
        std::ofstream out(vantrel::CONFIG_FILE(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto settings = vantrel::load_config();
    if (!settings.is_object()) __builtin_trap();
    if (!vantrel::save_config(settings)) __builtin_trap();
    if (vantrel::load_config() != settings) __builtin_trap();
    return 0;
}
