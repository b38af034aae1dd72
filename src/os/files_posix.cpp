#include "os/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool fail(std::string* error, const std::string& path, const char* step, int code)
{
    *error = path + ": " + (step ? std::string(step) + ": " : std::string()) + std::strerror(code);
    return false;
}

// The file just opened at a path anyone may have prepared (a shared /tmp)
// is written only when it is ours and private: 0 when it is (made private if
// an earlier version left it readable), else the failed step and its code.
const char* ours_and_private(int fd, int* code)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *code = errno;
        return "stat";
    }
    *code = 0;
    if (!S_ISREG(st.st_mode)) {
        *code = EINVAL;
        return "not a regular file";
    }
    // Planted by another user: theirs to read or swap, never written into.
    if (st.st_uid != ::geteuid()) {
        *code = EPERM;
        return "owned by another user";
    }
    // A second name for a file of ours (a hard link planted where
    // fs.protected_hardlinks is 0) would make the write change that file.
    if (st.st_nlink > 1) {
        *code = EMLINK;
        return "the file has other links";
    }
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
        *code = errno;
        return "chmod";
    }
    return nullptr;
}
}

bool replace_file_whole(const std::string& path, const std::string& data, std::string* error, int* code)
{
    int ignored = 0;
    int& err = code ? *code : ignored;
    auto failed = [&](const std::string& at, const char* step, int number) {
        err = number;
        return fail(error, at, step, number);
    };
    // Beside the path, so the rename stays on one file system; mkstemp makes
    // it 0600 under a name that did not exist (O_EXCL): nothing planted
    // there is followed. 0600: labels carry customers' names and addresses.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return failed(path, nullptr, errno);
    auto discard = [&](const char* step, int number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(path, step, number);
    };
    if (::fchmod(fd, 0600) != 0)
        return discard("chmod", errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return discard("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        const int number = errno;
        ::unlink(temp.c_str());
        return failed(path, "close", number);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int number = errno;
        ::unlink(temp.c_str());
        return failed(path, "rename", number);
    }
    err = 0;
    return true;
}

int open_private_append(const std::string& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int code = errno;
        struct stat st {};
        if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            *error = path + ": is a symbolic link";
            return -1;
        }
        fail(error, path, nullptr, code);
        return -1;
    }
    auto close_and_fail = [&](const char* step, int code) {
        ::close(fd);
        fail(error, path, step, code);
        return -1;
    };
    int code = 0;
    if (const char* step = ours_and_private(fd, &code))
        return close_and_fail(step, code);
    // Back to blocking writes: a full disk must fail, not return EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return close_and_fail("fcntl", errno);
    return fd;
}

bool path_names_open_file(const std::string& path, int fd)
{
    struct stat at_path {};
    struct stat open_file {};
    if (::fstat(fd, &open_file) != 0)
        return true;   // nothing to compare: keep what is open
    return ::stat(path.c_str(), &at_path) == 0 && at_path.st_dev == open_file.st_dev
           && at_path.st_ino == open_file.st_ino;
}
