#include "os/desktop.h"
#include "os/process.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <mutex>

// The opener started for a printed label is ours to collect: each one is
// watched through its pidfd on the event loop of the thread that started it
// (os/process_posix.cpp starts and collects it).

namespace {

struct Child {
    SpawnedProcess process;
    QSocketNotifier* notifier = nullptr;   // null: no event loop on the starting thread
};

std::mutex g_mutex;
std::vector<Child> g_children;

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
    close_pidfd(&c.process);
}

// Collects every ended child this thread may touch. Also the fallback where no
// event loop runs: at most the children started since the last start wait.
void sweep()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    QThread* here = QThread::currentThread();
    for (auto it = g_children.begin(); it != g_children.end();) {
        if ((!it->notifier || it->notifier->thread() == here) && process_collected(it->process)) {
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
        if (it->process.pidfd != pidfd)
            continue;
        if (process_collected(it->process)) {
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
    Child c;
    if (!spawn_detached(program, args, &c.process, error))
        return false;
    if (c.process.pidfd >= 0 && QCoreApplication::instance() && QAbstractEventDispatcher::instance()) {
        c.notifier = new QSocketNotifier(static_cast<qintptr>(c.process.pidfd), QSocketNotifier::Read);
        const int fd = c.process.pidfd;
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
