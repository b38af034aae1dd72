#include "os/process.h"

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// posix_spawn clones without copying the agent (vfork-like) and, with glibc
// 2.24 or newer, answers the exec's own error (ENOENT, EACCES, ENOEXEC), so
// "cannot be started" is known before it returns. Only these processes are
// ever waited for: a process-wide SIGCHLD policy would take the exit status
// away from the commands that are run and waited for (lpstat).

namespace {

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));   // close-on-exec by definition
#else
    (void)pid;
    return -1;
#endif
}

int wait_no_hang(idtype_t type, id_t id, siginfo_t* info)
{
    int rc;
    do {
        rc = ::waitid(type, id, info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

bool spawn_detached(const std::string& program, const std::vector<std::string>& args, SpawnedProcess* out,
                    std::string* error)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The opener gets a clean start: no blocked or ignored signals of ours,
    // none of our descriptors (the server connection, the log), and its own
    // session, so it outlives the agent's terminal.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = program + ": " + std::strerror(rc);
        return false;
    }
    out->pid = static_cast<int>(pid);
    out->pidfd = open_pidfd(pid);   // works on a child that has already ended: it waits for us
    return true;
}

// Collects the child if it has ended; true when it is gone (also when someone
// else collected it already: ECHILD, and only that).
bool process_collected(const SpawnedProcess& c)
{
    siginfo_t info {};
    // Through the pidfd when there is one: a recycled pid can never make this
    // wait for a process that is not ours.
    int rc = c.pidfd >= 0 ? wait_no_hang(P_PIDFD, static_cast<id_t>(c.pidfd), &info)
                          : wait_no_hang(P_PID, static_cast<id_t>(c.pid), &info);
    if (rc < 0 && errno != ECHILD && c.pidfd >= 0) {
        // A kernel with pidfd_open but without waitid(P_PIDFD) (5.3): by pid.
        // Safe: the child is ours and not yet collected, so its pid is not
        // given to anyone else.
        info = siginfo_t {};
        rc = wait_no_hang(P_PID, static_cast<id_t>(c.pid), &info);
    }
    if (rc < 0)
        return errno == ECHILD;
    return info.si_pid != 0;
}

void close_pidfd(SpawnedProcess* process)
{
    if (process->pidfd >= 0)
        ::close(process->pidfd);
    process->pidfd = -1;
}
