#include "print_job_watch.h"

#include "exception_text.h"
#include "os/console.h"
#include "os/spooler.h"
#include "print_windows.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

// One read of one job, and its answer once the spooler gave it.
struct JobRead {
    std::uint64_t key = 0;
    std::string printer;
    int job = 0;
    bool read = false;
    JobState state;
    std::string error;
};

// What the watch and its reading thread share. Owned by both: a thread the
// watch left behind in a blocked read keeps it alive until the read returns.
struct JobReader {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<JobRead> batch;   // handed over, not taken yet
    bool in_call = false;         // inside the spooler now
    bool stop = false;
    // Queues an answer to the watch; empty once the watch is gone.
    std::function<void(JobRead)> deliver;
};

namespace {

// A read that ends within this is waited for when the watch goes; one held
// longer (a print server that stopped answering) is left behind.
constexpr std::chrono::milliseconds READ_GRACE_AT_EXIT{200};

void read_job(JobRead& r)
{
    try {
        r.read = current_spooler().get_job_state(r.printer, r.job, &r.state, &r.error);
    } catch (...) {
        r.read = false;
        r.error = current_exception_description();
    }
}

void run_reads(std::shared_ptr<JobReader> reader)
{
    std::unique_lock<std::mutex> lock(reader->mutex);
    for (;;) {
        reader->wake.wait(lock, [&] { return reader->stop || !reader->batch.empty(); });
        if (reader->stop)
            return;
        std::vector<JobRead> batch;
        batch.swap(reader->batch);
        for (JobRead& r : batch) {
            // No spooler call once the watch is gone.
            if (reader->stop)
                return;
            reader->in_call = true;
            lock.unlock();
            read_job(r);
            lock.lock();
            reader->in_call = false;
            reader->wake.notify_all();
            if (!reader->deliver)
                continue;
            try {
                reader->deliver(std::move(r));
            } catch (...) {
                // Out of memory for the event: the answer is lost and the
                // job is let go at its deadline like an unanswered one.
            }
        }
    }
}

} // namespace

PrintJobWatch::PrintJobWatch(QObject* parent)
    : QObject(parent)
{
    _timer.setInterval(_options.poll_interval_ms);
    connect(&_timer, &QTimer::timeout, this, &PrintJobWatch::_poll);
}

PrintJobWatch::~PrintJobWatch()
{
    if (!_reader)
        return;
    std::unique_lock<std::mutex> lock(_reader->mutex);
    _reader->stop = true;
    _reader->deliver = nullptr;   // answers still queued are dropped with this object
    _reader->batch.clear();
    _reader->wake.notify_all();
    const bool free = _reader->wake.wait_for(lock, READ_GRACE_AT_EXIT, [&] { return !_reader->in_call; });
    lock.unlock();
    // A thread blocked in the system cannot be stopped; the exit does not wait for its RPC timeout.
    if (free)
        _thread.join();
    else
        _thread.detach();
}

void PrintJobWatch::set_options(const JobWatchOptions& options)
{
    _options = options;
    _timer.setInterval(_options.poll_interval_ms);
}

void PrintJobWatch::watch(const std::string& printer, int job)
{
    if (job <= 0)
        return;
    Watched w;
    w.key = _next_key++;
    w.printer = printer;
    w.job = job;
    w.deadline = QDeadlineTimer(_options.give_up_ms);
    _jobs.push_back(std::move(w));
    if (!_timer.isActive())
        _timer.start();
}

std::string PrintJobWatch::_bound_text(int ms) const
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс";
}

void PrintJobWatch::_tell_read_failure(Watched& w, const std::string& error)
{
    if (w.read_failure_told)
        return;
    w.read_failure_told = true;
    printer_service_line(QStringLiteral("Не удалось прочитать состояние задания %1 на принтере %2: %3")
                             .arg(w.job)
                             .arg(QString::fromStdString(w.printer), QString::fromStdString(error)).toStdString());
}

bool PrintJobWatch::_look(Watched& w, const JobRead& read, std::string* why)
{
    if (read.read) {
        w.last_read_ok = true;
        // Done, or failed with *why to report once: no more looking either way.
        if (job_outcome(read.state, why) != JobOutcome::waiting)
            return false;
    } else {
        // A job that cannot be read says nothing about the label: no alarm,
        // one line for whoever looks into it, and another look next tick (a
        // network printer's connection may come back).
        w.last_read_ok = false;
        _tell_read_failure(w, read.error);
    }
    if (!w.deadline.hasExpired())
        return true;
    // Out of time: a job seen waiting at the last look is reported; one that
    // could not be read is let go without a claim either way.
    if (w.last_read_ok)
        *why = "задание в очереди дольше " + _bound_text(_options.give_up_ms);
    return false;
}

void PrintJobWatch::_start_batch()
{
    if (!_reader) {
        auto reader = std::make_shared<JobReader>();
        reader->deliver = [this](JobRead r) {
            QMetaObject::invokeMethod(this, [this, r = std::move(r)] { _take(r); }, Qt::QueuedConnection);
        };
        try {
            _thread = std::thread(run_reads, reader);
        } catch (const std::system_error& e) {
            _let_go_expired(e.what());
            return;
        }
        _reader = std::move(reader);
    }
    std::vector<JobRead> batch;
    batch.reserve(_jobs.size());
    for (Watched& w : _jobs) {
        JobRead r;
        r.key = w.key;
        r.printer = w.printer;
        r.job = w.job;
        batch.push_back(std::move(r));
        w.reading = true;
    }
    _outstanding = static_cast<int>(batch.size());
    _batch_unanswered = QDeadlineTimer(_options.unanswered_ms);
    {
        const std::lock_guard<std::mutex> lock(_reader->mutex);
        _reader->batch = std::move(batch);
    }
    _reader->wake.notify_all();
}

void PrintJobWatch::_let_go_expired(const std::string& error)
{
    std::vector<Watched> still;
    for (Watched& w : _jobs) {
        if (w.reading)
            _tell_read_failure(w, error);
        if (w.deadline.hasExpired())
            _tell_read_failure(w, error);
        else
            still.push_back(std::move(w));
    }
    _jobs = std::move(still);
    if (_jobs.empty())
        _timer.stop();
}

void PrintJobWatch::_poll()
{
    // At most one batch out: a print server that stopped answering gets no
    // pile of calls, only a job past its deadline is let go meanwhile.
    if (_outstanding > 0) {
        if (_batch_unanswered.hasExpired())
            _let_go_expired("спулер не отвечает дольше " + _bound_text(_options.unanswered_ms));
        return;
    }
    if (!_jobs.empty())
        _start_batch();
}

void PrintJobWatch::_take(const JobRead& read)
{
    if (_outstanding > 0)
        --_outstanding;
    auto it = _jobs.begin();
    while (it != _jobs.end() && it->key != read.key)
        ++it;
    if (it == _jobs.end())
        return;   // let go while its read was out
    it->reading = false;
    std::string why;
    if (_look(*it, read, &why))
        return;
    const std::string printer = it->printer;
    _jobs.erase(it);
    if (_jobs.empty())
        _timer.stop();   // no wake-ups while nothing is printing
    // Emitted once the list is settled: a receiver may print (and watch) again.
    if (!why.empty())
        Q_EMIT not_printed_signal(QString::fromStdString(printer), QString::fromStdString(why));
}
