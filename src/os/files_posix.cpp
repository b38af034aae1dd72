#include "os/files.h"

#include <cerrno>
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

bool write_file_no_follow(const std::string& path, const std::string& data, std::string* error)
{
    // O_NONBLOCK: a FIFO at the path fails here instead of blocking until a
    // reader comes; it changes nothing for a regular file. No O_TRUNC: only a
    // regular file of ours is changed.
    // 0600: labels carry customers' names and addresses.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return fail(error, path, nullptr, errno);
    auto close_and_fail = [&](const char* step, int code) {
        ::close(fd);
        return fail(error, path, step, code);
    };
    int code = 0;
    if (const char* step = ours_and_private(fd, &code))
        return close_and_fail(step, code);
    // Overwritten in place and then cut to length, not emptied first: ext4
    // flushes a file that was truncated to zero and written again when it is
    // closed (auto_da_alloc), which costs milliseconds on every print.
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return close_and_fail("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
        return close_and_fail("truncate", errno);
    if (::close(fd) != 0)
        return fail(error, path, "close", errno);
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
