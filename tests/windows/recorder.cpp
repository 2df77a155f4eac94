// A recording stand-in for programs such as powershell.exe in the Windows tests: copied
// under the program's name into a directory first on PATH, it appends the arguments it
// received (as the C runtime and PowerShell split them) to "<name>.argv" beside itself,
// each followed by NUL and the call closed by a record separator, its standard input to
// "<name>.stdin" as "<byte count>\n<bytes>", prints "<name>.stdout" when the test wrote one,
// and exits with the code in "<name>.exit".
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string to_utf8(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    }
    return text;
}

} // namespace

int main() {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const auto dot = self.rfind(L'.');
    const std::wstring base = dot == std::wstring::npos ? self : self.substr(0, dot);

    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string record;
    for (int i = 1; argv && i < argc; ++i) {
        record += to_utf8(argv[i]);
        record += '\0';
    }
    record += '\x1e';
    {
        std::ofstream out(std::filesystem::path(base + L".argv"), std::ios::binary | std::ios::app);
        out << record;
    }
    {
        std::ofstream out(std::filesystem::path(base + L".cmdline"), std::ios::binary | std::ios::app);
        out << to_utf8(::GetCommandLineW()) << '\n';
    }

    std::string input;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    while (in && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        input.append(buffer, got);
    }
    {
        std::ofstream out(std::filesystem::path(base + L".stdin"), std::ios::binary | std::ios::app);
        out << input.size() << '\n' << input;
    }

    // What the program would print, when the test gave it.
    if (std::ifstream printed(std::filesystem::path(base + L".stdout"), std::ios::binary); printed) {
        std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    int code = 0;
    std::ifstream exit_file(std::filesystem::path(base + L".exit"));
    exit_file >> code;
    return code;
}
