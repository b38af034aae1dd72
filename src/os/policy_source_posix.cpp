#include "os/policy_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

std::string mode_text(mode_t mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why a folder or file may not be trusted, or empty: it must be root's and
// writable by root alone. The two names are its Russian cases ("файла", "файл").
std::string ownership_problem(const struct stat& st, const std::string& whose, const std::string& what)
{
    if (st.st_uid != 0)
        return "владелец " + whose + " не root (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " может изменить не только root (права " + mode_text(st.st_mode) + ")";
    return {};
}

bool gone(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

PolicyFileStatus read_policy_file(const std::string& path, std::string* text, std::string* why)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // Whoever can write the folder can put another file in the file's place.
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        if (gone(errno))
            return PolicyFileStatus::missing;
        *why = "папка " + folder + " не открывается: " + std::strerror(errno);
        return PolicyFileStatus::refused;
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        *why = "папка " + folder + ": " + std::strerror(errno);
        return PolicyFileStatus::refused;
    }
    *why = ownership_problem(st, "папки " + folder, "папку " + folder);
    if (!why->empty())
        return PolicyFileStatus::refused;

    // No link followed; O_NONBLOCK so that a FIFO put there cannot hold the open.
    const Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        if (gone(error))
            return PolicyFileStatus::missing;
        *why = error == ELOOP ? std::string("это символическая ссылка")
                              : std::string("файл не открывается: ") + std::strerror(error);
        return PolicyFileStatus::refused;
    }
    if (::fstat(file.get(), &st) != 0) {
        *why = std::string("файл: ") + std::strerror(errno);
        return PolicyFileStatus::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "это не обычный файл";
        return PolicyFileStatus::refused;
    }
    *why = ownership_problem(st, "файла", "файл");
    if (!why->empty())
        return PolicyFileStatus::refused;

    const std::string too_long = "файл длиннее " + std::to_string(POLICY_FILE_MAX_BYTES / 1024) + " КиБ";
    if (st.st_size > static_cast<off_t>(POLICY_FILE_MAX_BYTES)) {
        *why = too_long;
        return PolicyFileStatus::refused;
    }
    // One byte more than allowed is asked for: a file that grew meanwhile is
    // noticed, not cut.
    std::string data(POLICY_FILE_MAX_BYTES + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("файл не читается: ") + std::strerror(errno);
            return PolicyFileStatus::refused;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > POLICY_FILE_MAX_BYTES) {
        *why = too_long;
        return PolicyFileStatus::refused;
    }
    data.resize(got);
    *text = std::move(data);
    why->clear();
    return PolicyFileStatus::read;
}
