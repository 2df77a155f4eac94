#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test {

// A fresh temporary directory made APP_DIR for the life of the object; removed after.
class TempAppDir {
public:
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A scratch directory put first on PATH for the life of the object; stand-ins are
// written into it with `add_recorder`: a shell script that appends each argument,
// NUL-separated, with a record separator per call, to `<name>.argv` in the directory.
class StandInPath {
public:
    StandInPath();
    ~StandInPath();
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

    void add_recorder(const std::string& name, int exit_code = 0, const std::string& extra_shell = {});
    const std::filesystem::path& path() const { return dir; }
    // Calls recorded so far, each as its argument list (program name excluded).
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // Standard input of each call, when the recorder saved it.
    std::vector<std::string> inputs(const std::string& name) const;

private:
    std::filesystem::path dir;
    std::string old_path;
};

} // namespace vantrel::test
