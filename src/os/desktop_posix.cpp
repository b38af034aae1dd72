#include "os/desktop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// posix_spawn clones without copying the agent (vfork-like) and, with glibc
// 2.24 or newer, answers the exec's own error (ENOENT, EACCES, ENOEXEC), so
// "cannot be started" is known before it returns. The started program is
// ours to collect: each one is watched through a pidfd on the event loop of
// the thread that started it, and only these processes are ever waited for —
// a process-wide SIGCHLD policy would take the exit status away from the
// commands that are run and waited for (lpstat).

namespace {

struct Child {
    pid_t pid = 0;
    int pidfd = -1;                        // -1: a kernel without pidfds
    QSocketNotifier* notifier = nullptr;   // null: no event loop on the starting thread
};

std::mutex g_mutex;
std::vector<Child> g_children;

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

// Collects the child if it has ended; true when it is gone (also when someone
// else collected it already: ECHILD, and only that).
bool collected(const Child& c)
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

void release(Child& c, bool from_its_notifier)
{
    if (c.notifier) {
        c.notifier->setEnabled(false);
        if (from_its_notifier)
            c.notifier->deleteLater();
        else
            delete c.notifier;
        c.notifier = nullptr;
    }
    if (c.pidfd >= 0)
        ::close(c.pidfd);
    c.pidfd = -1;
}

// Collects every ended child this thread may touch. Also the fallback where no
// event loop runs: at most the children started since the last start wait.
void sweep()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    QThread* here = QThread::currentThread();
    for (auto it = g_children.begin(); it != g_children.end();) {
        if ((!it->notifier || it->notifier->thread() == here) && collected(*it)) {
            release(*it, false);
            it = g_children.erase(it);
        } else {
            ++it;
        }
    }
}

void on_exit(int pidfd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_children.begin(); it != g_children.end(); ++it) {
        if (it->pidfd != pidfd)
            continue;
        if (collected(*it)) {
            release(*it, true);
            g_children.erase(it);
        }
        return;
    }
}

} // namespace

bool start_detached_process(const std::string& program, const std::vector<std::string>& args, std::string* error)
{
    sweep();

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

    Child c;
    c.pid = pid;
    c.pidfd = open_pidfd(pid);   // works on a child that has already ended: it waits for us
    if (c.pidfd >= 0 && QCoreApplication::instance() && QAbstractEventDispatcher::instance()) {
        c.notifier = new QSocketNotifier(static_cast<qintptr>(c.pidfd), QSocketNotifier::Read);
        const int fd = c.pidfd;
        QObject::connect(c.notifier, &QSocketNotifier::activated, c.notifier, [fd] { on_exit(fd); });
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_children.push_back(c);
    return true;
}

int uncollected_processes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_children.size());
}
