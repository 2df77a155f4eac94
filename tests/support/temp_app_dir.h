#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// A fresh temporary directory made APP_DIR for the life of the object; removed after,
// and the previous APP_DIR restored. `name_prefix` (UTF-8) begins the directory's name,
// e.g. "vantrel ü-" for a path with a blank and a non-ASCII letter.
class TempAppDir {
public:
    explicit TempAppDir(const std::string& name_prefix = "vantrel-app-");
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
    std::filesystem::path previous;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A scratch directory put first on PATH for the life of the object; stand-ins are
// written into it with `add_recorder`: a program that appends each argument,
// NUL-separated, with a record separator per call, to `<name>.argv` in the directory,
// and its standard input to `<name>.stdin`. On POSIX it is a shell script that then
// runs `extra_shell`; on Windows a copy of the recording program built with the tests
// (`extra_shell` must stay empty there).
class StandInPath {
public:
    explicit StandInPath(const std::string& name_prefix = "vantrel-path-");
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
    bool had_path = false;
};

} // namespace vantrel::test
