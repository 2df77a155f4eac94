/*
 * Installs a release archive held in memory over an application directory in two phases, then
 * deletes what it had to set aside. install_archive opens the bytes with libzip and refuses
 * archives whose recorded sizes exceed the cap or the free space. It extracts every entry into a
 * staging directory inside the application directory, refusing reserved and machine-specific
 * names. move_into_place then renames staged files over their targets, setting each existing file
 * aside first and logging every step in a Journal that roll_back replays backwards on failure.
 * Set-aside copies that cannot be deleted go to a leftovers list, which cleanup_old_files works
 * through at a later start.
 */
#include "update/installer.h"

#include "core/app_files.h"
#include "update/zip_path.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace vantrel::update {
namespace fs = std::filesystem;

// Bundles the real file system calls. Each reports failure through the returned error_code instead
// of throwing. available_space reports 0 when the disk cannot be queried, which
// check_unpacked_size then treats as no room at all.
FileOps default_file_ops() {
    return {
        [](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        },
        [](const fs::path& file) {
            std::error_code ec;
            fs::remove(file, ec);
            return ec;
        },
        [](const fs::path& dir) -> std::uintmax_t {
            std::error_code ec;
            const fs::space_info info = fs::space(dir, ec);
            return ec ? 0 : info.available;
        },
    };
}

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept; such bytes in UTF-8 names are left unchanged.
std::string lower(std::string_view text) {
    std::string out;
    for (const char c : text)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// `pattern` with "*" for any run of characters, matched against all of `name`.
bool glob_matches(std::string_view pattern, std::string_view name) {
    // Greedy matching with one backtrack point: `star` is the last '*' seen and `resume` is how
    // far into the name it currently reaches. On a mismatch the star swallows one more character
    // and matching restarts just after it. Example: "*.key" against "a.key": the star is taken at
    // n=0, '.' fails against 'a', so resume becomes 1 and ".key" then matches to the end.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars may match an empty rest, so "log*" matches "log" itself.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

const std::vector<std::string>& machine_file_patterns() {
    // Parsed once, on the first call, into a function-local static from the list compiled into the
    // program. Trailing CR and spaces are stripped so that a list saved with CRLF line ends gives
    // the same patterns.
    static const std::vector<std::string> patterns = [] {
        static constexpr std::string_view LIST =
#include "machine_files.inc"
            ;
        std::vector<std::string> out;
        std::istringstream lines{std::string(LIST)};
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            // Blank lines and '#' comments are dropped, so no pattern is ever empty;
            // is_machine_specific relies on that when it reads pattern.back().
            if (line.empty() || line.front() == '#')
                continue;
            out.push_back(line);
        }
        return out;
    }();
    return patterns;
}

// Only the first component is compared, lowered like the pattern. Example: a pattern "logs/"
// refuses {"Logs","today.txt"} and {"logs"}, while a pattern "a.cfg" refuses {"A.cfg"} but not
// {"sub","a.cfg"}.
bool is_machine_specific(const std::vector<std::string>& parts) {
    if (parts.empty())
        return false;
    const std::string first = lower(parts.front());
    for (const auto& pattern : machine_file_patterns()) {
        const bool folder = pattern.back() == '/';
        // A file name counts at the top of the application directory only; a folder with
        // everything inside it.
        if (!folder && parts.size() != 1)
            continue;
        // A folder pattern loses its trailing '/' before matching, because a component never
        // carries one.
        if (glob_matches(lower(folder ? std::string_view(pattern).substr(0, pattern.size() - 1) : pattern), first))
            return true;
    }
    return false;
}

namespace {

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Callers pass components already cleaned by sanitize_zip_entry_path, never a raw entry name; each
// one goes through path_from_utf8 before it is appended.
fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& part : parts)
        p /= path_from_utf8(part);
    return p;
}

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// The buffer source neither copies nor frees `bytes` (freep is 0), so the caller's string must
// outlive the returned archive.
Result<ZipPtr> open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Result<ZipPtr>::failure("cannot read the archive: " + text);
    }
    // ZIP_CHECKCONS asks libzip to run extra consistency checks on the archive structure before
    // any entry is read.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        // After a failed open, no archive has taken over the source, so it is freed here.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Result<ZipPtr>::failure("not a valid ZIP archive: " + text);
    }
    zip_error_fini(&error);
    return Result<ZipPtr>::success(ZipPtr(archive));
}

// Writes one file entry to `target`, reading it to its end so libzip checks its CRC-32. An
// entry that yields more than its recorded size is refused as soon as it does.
Status extract_file(zip_t* archive, zip_uint64_t index, const std::string& name, const fs::path& target) {
    // The recorded size is read first so that the copy loop can stop as soon as an entry yields
    // more. If ZIP_STAT_SIZE is absent from st.valid, both size checks are skipped.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
        return Status::failure("damaged entry " + in_quotes(name) + ": " + zip_strerror(archive));
    ZipFilePtr file(zip_fopen_index(archive, index, 0));
    if (!file)
        return Status::failure("cannot read entry " + in_quotes(name) + ": " + zip_strerror(archive));

    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return Status::failure("cannot write " + in_quotes(name));
    std::vector<char> buffer(1 << 16);
    zip_uint64_t total = 0;
    for (;;) {
        // n is at most 65536, the buffer size. Example: with a recorded size of 100, an entry that
        // inflates to 150 bytes fails on the read that takes total past 100, before those bytes
        // are written.
        zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0)
            return Status::failure("damaged entry " + in_quotes(name) + ": " + zip_file_strerror(file.get()));
        if (n == 0)
            break;
        total += static_cast<zip_uint64_t>(n);
        if ((st.valid & ZIP_STAT_SIZE) && total > st.size)
            return Status::failure("damaged entry " + in_quotes(name) + ": longer than recorded");
        out.write(buffer.data(), n);
    }
    // Closing flushes; only then does the stream state show whether every write succeeded.
    out.close();
    if (!out)
        return Status::failure("cannot write " + in_quotes(name));
    // Catches an entry shorter than its record, which the check inside the loop cannot see.
    if ((st.valid & ZIP_STAT_SIZE) && total != st.size)
        return Status::failure("damaged entry " + in_quotes(name) + ": wrong size");
    return Status::success();
}

// Permission bits for an extracted file: those the archive recorded for it when it
// was made on a POSIX system (so the executable stays executable), else those of the
// file it replaces; never writable by group or others and never set-id, since the
// program runs as root (at most 0755, or 0644 for a file that is not executable).
void apply_permissions(zip_t* archive, zip_uint64_t index, const fs::path& staged, const fs::path& installed) {
    constexpr unsigned allowed = 0755;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::error_code ec;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
        // The Unix mode sits in the high 16 bits of the external attributes. Masking with 07777
        // drops the file-type bits, and masking with 0755 drops set-id, sticky and group or other
        // write. Example: a recorded mode of 0106775 gives 06775, then 0755.
        auto mode = static_cast<unsigned>((attributes >> 16) & 07777) & allowed;
        // A recorded mode of 0 carries nothing usable, so the permissions of the file being
        // replaced are tried instead.
        if (mode != 0) {
            fs::permissions(staged, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
            return;
        }
    }
    // Errors are ignored here: a staged file that keeps its default mode still installs.
    auto status = fs::status(installed, ec);
    const auto mode = static_cast<unsigned>(status.permissions()) & allowed;
    if (!ec && fs::is_regular_file(status) && mode != 0)
        fs::permissions(staged, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
}

// The sizes the archive records, added up and checked before a byte is written.
Status check_unpacked_size(zip_t* archive, const fs::path& app_dir, const FileOps& ops) {
    // An empty available_space function falls back to the real disk query.
    const std::uintmax_t free_bytes = ops.available_space ? ops.available_space(app_dir)
                                                          : default_file_ops().available_space(app_dir);
    // Example: with 1 GiB free the limit is 1 GiB, even though MAX_UNPACKED_BYTES is 4 GiB. If the
    // disk query fails, free_bytes is 0 and any entry with a nonzero size is refused.
    const std::uintmax_t limit = std::min(MAX_UNPACKED_BYTES, free_bytes);
    std::uintmax_t total = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return Status::failure(std::string("damaged archive: ") + zip_strerror(archive));
        total += st.size;
        // The second test catches wraparound of the unsigned sum, which would otherwise make a
        // huge total look small.
        if (total > limit || total < st.size)
            return Status::failure("the release unpacks to more than the " + std::to_string(limit) +
                                   " bytes it may take (4 GiB, or the free space of the disk)");
    }
    return Status::success();
}

// Each entry is checked before any of its bytes are written. The first failure returns at once,
// and install_archive discards whatever was already staged.
Status extract_to_staging(std::string_view bytes, const fs::path& app_dir, const fs::path& staging,
                          const FileOps& ops) {
    auto opened = open_archive(bytes);
    if (!opened)
        return Status::failure(opened.error);
    zip_t* archive = opened.value->get();
    if (auto s = check_unpacked_size(archive, app_dir, ops); !s)
        return s;

    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // Strict: UTF-8 when the entry's flag says so, else code page 437, as the format says.
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
        if (!raw)
            return Status::failure(std::string("damaged entry name: ") + zip_strerror(archive));
        std::string name = raw;
        // Whether an entry is a directory is decided from the raw name, before
        // sanitize_zip_entry_path splits it into components.
        bool is_dir = !name.empty() && name.back() == '/';
        auto parts = sanitize_zip_entry_path(name);
        if (parts.empty()) {
            if (is_dir)
                continue; // names the application directory itself
            return Status::failure("entry " + in_quotes(name) + " has no usable file name");
        }
        // These checks look at the first component only, so a reserved or machine-specific name is
        // refused for every entry that would land under it.
        if (parts.front() == STAGING_DIR_NAME || parts.front() == LEFTOVERS_FILE_NAME)
            return Status::failure("entry " + in_quotes(name) + " uses a name reserved for the updater");
        if (is_machine_specific(parts))
            return Status::failure("entry " + in_quotes(name) + " would replace this machine's own " +
                                   in_quotes(parts.front()));

        fs::path target = join(staging, parts);
        std::error_code ec;
        if (is_dir) {
            fs::create_directories(target, ec);
            if (ec || !fs::is_directory(target))
                return Status::failure("cannot create directory " + in_quotes(join_components(parts)));
            continue;
        }
        // Parent folders are created even when the archive has no directory entries for them.
        fs::create_directories(target.parent_path(), ec);
        if (ec || !fs::is_directory(target.parent_path()))
            return Status::failure("cannot create directory for " + in_quotes(join_components(parts)));
        // A file entry at a path that an earlier entry made into a folder, such as "a/" followed
        // by "a", is refused. Two file entries with the same path are not refused; the later one
        // overwrites the earlier because extract_file truncates.
        if (fs::is_directory(target))
            return Status::failure("entry " + in_quotes(name) + " is both a directory and a file");
        if (auto s = extract_file(archive, index, name, target); !s)
            return s;
        // Permissions come from the archive or, failing that, from the file at the same path in
        // app_dir that this one will replace.
        apply_permissions(archive, index, target, join(app_dir, parts));
    }
    return Status::success();
}

// What the move into place has done so far, undone in reverse on failure.
struct Journal {
    // made_dir records a directory created in app_dir, set_aside an existing target renamed to
    // `aside`, and placed a staged file renamed onto `target`. `aside` is empty except for
    // set_aside.
    enum class Kind { made_dir, set_aside, placed };
    struct Step {
        Kind kind;
        fs::path target;
        fs::path aside;
    };
    // A set_aside step always comes just before the placed step for the same target, so replaying
    // backwards removes the new file before the old one is renamed back.
    std::vector<Step> steps;
};

// A name beside `target` that is neither taken nor still to be placed from staging:
// a release file called "<name>.old" must not be taken for the set-aside copy.
fs::path free_aside_name(const fs::path& target, const fs::path& staged) {
    std::error_code ec;
    auto taken = [&](const std::string& suffix) {
        fs::path here = target, there = staged;
        here += suffix;
        there += suffix;
        return fs::symlink_status(here, ec).type() != fs::file_type::not_found ||
               fs::symlink_status(there, ec).type() != fs::file_type::not_found;
    };
    // Tries ".old", ".old1", ".old2" and so on. Example: with "run.old" already beside the target,
    // the aside name is "run.old1". Checking the staged side too keeps a release file called
    // "run.old1" from being mistaken for that copy later in the same move.
    std::string suffix = ".old";
    for (int n = 1; taken(suffix); ++n)
        suffix = ".old" + std::to_string(n);
    fs::path aside = target;
    aside += suffix;
    return aside;
}

// Undo errors are ignored so that every remaining step is still attempted. Placed files are
// deleted with fs::remove, not through ops, since staging is discarded afterwards anyway. Created
// directories come earliest in the journal, so they are removed last, once their files are gone;
// fs::remove deletes only an empty directory.
void roll_back(const Journal& journal, const FileOps& ops) {
    for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) {
        std::error_code ec;
        switch (it->kind) {
        case Journal::Kind::placed:
            fs::remove(it->target, ec);
            break;
        case Journal::Kind::set_aside:
            ops.rename(it->aside, it->target);
            break;
        case Journal::Kind::made_dir:
            fs::remove(it->target, ec); // empty again once its files are gone
            break;
        }
    }
}

std::string relative_text(const fs::path& p, const fs::path& base) {
    return path_utf8(p.lexically_relative(base));
}

std::string shown(const fs::path& relative) {
    return in_quotes(path_utf8(relative));
}

// Works in three passes: it collects every staged path relative to staging, checks all of them
// against app_dir, then creates directories and moves files while journaling. `set_aside` is
// filled only on success, so after a failure it is left untouched.
Status move_into_place(const fs::path& staging, const fs::path& app_dir, const FileOps& ops,
                       std::vector<fs::path>& set_aside) {
    std::vector<fs::path> dirs, files;
    std::error_code ec;
    // The loop condition stops at the first iteration error, which is then reported.
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        (it->is_directory() ? dirs : files).push_back(it->path().lexically_relative(staging));
    }
    if (ec)
        return Status::failure("cannot read the staging directory: " + ec.message());

    // Every clash of a file with a directory is found before anything moves.
    for (const auto& d : dirs) {
        // Directories are checked with fs::status, which follows links, so a link to a folder
        // counts as a folder. Files are checked with symlink_status, so a link at a file's target
        // is replaced, not followed.
        auto s = fs::status(app_dir / d, ec);
        if (fs::exists(s) && !fs::is_directory(s))
            return Status::failure(shown(d) + " exists and is not a directory");
    }
    for (const auto& f : files) {
        if (fs::is_directory(fs::symlink_status(app_dir / f, ec)))
            return Status::failure(shown(f) + " exists and is a directory");
    }

    Journal journal;
    auto fail = [&](std::string text) {
        roll_back(journal, ops);
        return Status::failure(std::move(text));
    };
    // recursive_directory_iterator lists a directory before its contents.
    for (const auto& d : dirs) {
        fs::path target = app_dir / d;
        // Existing directories are reused and not journaled, so roll_back never removes a
        // directory it did not create.
        if (fs::is_directory(target, ec))
            continue;
        // A false return or an error both stop the move, undoing the directories already made.
        if (!fs::create_directory(target, ec) || ec)
            return fail("cannot create directory " + shown(d) + ": " + ec.message());
        journal.steps.push_back({Journal::Kind::made_dir, target, {}});
    }
    for (const auto& f : files) {
        fs::path target = app_dir / f;
        // Any existing entry, a dangling link included, is renamed aside instead of deleted, so
        // roll_back can restore it.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
            fs::path aside = free_aside_name(target, staging / f);
            if (auto e = ops.rename(target, aside))
                return fail("cannot replace " + shown(f) + ": " + e.message());
            journal.steps.push_back({Journal::Kind::set_aside, target, aside});
        }
        if (auto e = ops.rename(staging / f, target))
            return fail("cannot replace " + shown(f) + ": " + e.message());
        journal.steps.push_back({Journal::Kind::placed, target, {}});
    }
    // The caller deletes these copies, so they are reported only after every file is in place.
    for (const auto& step : journal.steps)
        if (step.kind == Journal::Kind::set_aside)
            set_aside.push_back(step.aside);
    return Status::success();
}

fs::path leftovers_file(const fs::path& app_dir) {
    return app_dir / LEFTOVERS_FILE_NAME;
}

// Appends instead of truncating, so names from an earlier installation that are not yet cleaned
// stay listed. If the file cannot be opened, the names are dropped silently. Paths are stored
// relative to app_dir, one per line.
void record_leftovers(const fs::path& app_dir, const std::vector<fs::path>& files) {
    if (files.empty())
        return;
    std::ofstream out(leftovers_file(app_dir), std::ios::binary | std::ios::app);
    for (const auto& f : files)
        out << relative_text(f, app_dir) << '\n';
}

} // namespace

Status install_archive(std::string_view archive, const fs::path& app_dir, const std::string& hash, const FileOps& ops) {
    // Staging sits inside app_dir, so every rename in move_into_place stays within the
    // application's own directory tree.
    const fs::path staging = app_dir / STAGING_DIR_NAME;
    std::error_code ec;
    fs::remove_all(staging, ec); // ours, left by an interrupted installation
    // remove_all reports no error for a missing path, so a first installation gets past this
    // check. A false return from create_directory means something still occupies the path.
    if (ec || !fs::create_directory(staging, ec))
        return Status::failure("cannot create the staging directory: " + ec.message());
    auto discard_staging = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    if (auto s = extract_to_staging(archive, app_dir, staging, ops); !s) {
        discard_staging();
        return s;
    }
    {
        // version.lock is written into staging so that it is moved, and rolled back, together with
        // the release files. It holds exactly `hash`, with no line end.
        std::ofstream lock(staging / "version.lock", std::ios::binary | std::ios::trunc);
        lock << hash;
        lock.close();
        if (!lock) {
            discard_staging();
            return Status::failure("cannot write version.lock");
        }
    }

    std::vector<fs::path> set_aside;
    Status moved = move_into_place(staging, app_dir, ops, set_aside);
    // Staging is discarded whether or not the move succeeded. After a failure roll_back has
    // already restored app_dir; after success only emptied folders remain in it.
    discard_staging();
    if (!moved)
        return moved;

    std::vector<fs::path> in_use;
    // ops.remove returns an error for a file it could not delete, such as a running executable.
    // Such files are listed for cleanup_old_files instead of failing an installation whose files
    // are already in place.
    for (const auto& aside : set_aside)
        if (ops.remove(aside))
            in_use.push_back(aside);
    record_leftovers(app_dir, in_use);
    return Status::success();
}

void cleanup_old_files() {
    cleanup_old_files(APP_DIR());
}

namespace {

// True when `dir`, with every link resolved, is `base` (resolved) or lies below it.
bool inside(const fs::path& base, const fs::path& dir) {
    std::error_code ec;
    const fs::path real_base = fs::canonical(base, ec);
    if (ec)
        return false;
    const fs::path real_dir = fs::canonical(dir, ec);
    if (ec)
        return false;
    // Compares whole components, not characters: with base /opt/app, /opt/app/lib is inside but
    // /opt/application is not, because "application" differs from "app". A real_dir that runs out
    // before real_base yields false.
    auto b = real_base.begin();
    auto d = real_dir.begin();
    for (; b != real_base.end(); ++b, ++d)
        if (d == real_dir.end() || *b != *d)
            return false;
    return true;
}

} // namespace

// Removes any staging folder first. A listed name that is gone or no longer a regular file is
// dropped from the list. Only names that fail to delete are written back, replacing the old list;
// the list is deleted once nothing is left in it.
void cleanup_old_files(const fs::path& app_dir) {
    std::error_code ec;
    fs::remove_all(app_dir / STAGING_DIR_NAME, ec);

    const fs::path list = leftovers_file(app_dir);
    std::ifstream in(list, std::ios::binary);
    if (!in)
        return;
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        // The list is ours, but it is still a file on disk: keep every name inside app_dir.
        auto parts = sanitize_zip_entry_path(line);
        if (parts.empty())
            continue;
        fs::path file = join(app_dir, parts);
        // Only a regular file (not a link, not a folder) whose folder, links resolved, is
        // still inside app_dir: a folder on the way that another account replaced by a link
        // must not lead the removal elsewhere.
        if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !inside(app_dir, file.parent_path()))
            continue;
        fs::remove(file, ec);
        if (ec)
            kept.push_back(join_components(parts));
    }
    // Closed before the same file is removed or rewritten below.
    in.close();
    if (kept.empty()) {
        fs::remove(list, ec);
        return;
    }
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& k : kept)
        out << k << '\n';
}

} // namespace vantrel::update
