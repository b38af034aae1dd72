#pragma once
// Writing a file without following a symbolic link at its path: a link planted
// there (e.g. in /tmp) must not redirect the write to its target. Qt-free.
#include <string>

// Creates the regular file at `path` or replaces its whole content with
// `data`. A symbolic link (or anything but a regular file), and on POSIX a
// file owned by another user or with more than one link, at the path fails
// and is left as it was, with a link's target untouched. On POSIX the file is
// (made) readable by its owner only. Answers false with *error.
bool write_file_no_follow(const std::string& path, const std::string& data, std::string* error);

// Opens `path` for appending, creating it if missing, as a file that only its
// user may read: console lines name printers and quote the system's error
// texts. On POSIX the same refusals as above (a symbolic link, not a regular
// file, another user's file, more than one link), and an earlier file that
// others could read is made private; on Windows the folder it lives in
// (%LOCALAPPDATA%) is the user's own. Answers a C runtime file descriptor
// (close-on-exec, not inherited), or -1 with *error.
int open_private_append(const std::string& path, std::string* error);
