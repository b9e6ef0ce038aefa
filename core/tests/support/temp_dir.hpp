// Temporary folders of the tests. A folder is made by mkdtemp under the temporary directory made
// absolute (a relative TMPDIR would otherwise follow a later change of the working directory),
// and removed only by the process that made it, only while its path still names the folder made
// (same absolute text, a directory and not a link, the same device and inode). The record is
// plain data, so an exit handler reading it never meets a destroyed or freed name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dunmo::testref {

struct MadeDir {
    char path[4096] = {};  // absolute, as mkdtemp filled it in
    pid_t owner = 0;       // the process that made it
    dev_t dev = 0;
    ino_t ino = 0;
};

// Makes "<temporary directory>/<prefix>XXXXXX"; throws std::runtime_error when it cannot.
inline MadeDir make_temp_dir(const std::string& prefix) {
    const std::filesystem::path base =
        std::filesystem::absolute(std::filesystem::temp_directory_path()).lexically_normal();
    const std::string tmpl = (base / (prefix + "XXXXXX")).string();
    MadeDir made;
    if (!base.is_absolute() || tmpl.size() >= sizeof made.path)
        throw std::runtime_error("no usable temporary directory: " + base.string());
    std::memcpy(made.path, tmpl.c_str(), tmpl.size() + 1);
    struct stat st {};
    if (::mkdtemp(made.path) == nullptr || ::lstat(made.path, &st) != 0)
        throw std::runtime_error("cannot make a temporary folder from " + tmpl);
    made.owner = ::getpid();
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    return made;
}

// Removes the folder and what it holds when this process made it and its path still names it;
// returns whether it did. Anything else (a forked child, a path now naming another folder or a
// link, a relative or unterminated name) is left alone.
inline bool remove_made_dir(const MadeDir& made) noexcept {
    if (made.owner != ::getpid()) return false;
    if (made.path[0] != '/' || ::memchr(made.path, '\0', sizeof made.path) == nullptr) return false;
    struct stat st {};
    if (::lstat(made.path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != made.dev ||
        st.st_ino != made.ino)
        return false;
    std::error_code ec;
    std::filesystem::remove_all(made.path, ec);
    return !ec;
}

// A plain file name (no folder part, not "." or ".."), so that a file written under a made
// folder stays inside it; throws std::invalid_argument otherwise.
inline const std::string& plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw std::invalid_argument("not a plain file name: " + name);
    return name;
}

}  // namespace dunmo::testref
