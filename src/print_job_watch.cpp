#include "print_job_watch.h"

#include "exception_text.h"
#include "os/console.h"
#include "os/spooler.h"
#include "print_windows.h"

#include <utility>

PrintJobWatch::PrintJobWatch(QObject* parent)
    : QObject(parent)
{
    _timer.setInterval(_options.poll_interval_ms);
    connect(&_timer, &QTimer::timeout, this, &PrintJobWatch::_poll);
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
    w.printer = printer;
    w.job = job;
    w.deadline = QDeadlineTimer(_options.give_up_ms);
    _jobs.push_back(std::move(w));
    if (!_timer.isActive())
        _timer.start();
}

std::string PrintJobWatch::_still_queued_text() const
{
    const int ms = _options.give_up_ms;
    const std::string bound = ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс";
    return "задание в очереди дольше " + bound;
}

bool PrintJobWatch::_look(Watched& w, std::string* why)
{
    JobState state;
    std::string error;
    bool read = false;
    try {
        read = current_spooler().get_job_state(w.printer, w.job, &state, &error);
    } catch (...) {
        error = current_exception_description();
    }
    if (read) {
        w.last_read_ok = true;
        // Done, or failed with *why to report once: no more looking either way.
        if (job_outcome(state, why) != JobOutcome::waiting)
            return false;
    } else {
        // A job that cannot be read says nothing about the label: no alarm,
        // one line for whoever looks into it, and another look next tick (a
        // network printer's connection may come back).
        w.last_read_ok = false;
        if (!w.read_failure_told) {
            w.read_failure_told = true;
            printer_service_line(QStringLiteral("Не удалось прочитать состояние задания %1 на принтере %2: %3")
                                     .arg(w.job)
                                     .arg(QString::fromStdString(w.printer), QString::fromStdString(error)).toStdString());
        }
    }
    if (!w.deadline.hasExpired())
        return true;
    // Out of time: a job seen waiting at the last look is reported; one that
    // could not be read is let go without a claim either way.
    if (w.last_read_ok)
        *why = _still_queued_text();
    return false;
}

void PrintJobWatch::_poll()
{
    std::vector<std::pair<std::string, std::string>> reports;
    std::vector<Watched> still;
    for (Watched& w : _jobs) {
        std::string why;
        if (_look(w, &why))
            still.push_back(std::move(w));
        else if (!why.empty())
            reports.emplace_back(w.printer, why);
    }
    _jobs = std::move(still);
    if (_jobs.empty())
        _timer.stop();   // no wake-ups while nothing is printing
    // Emitted once the list is settled: a receiver may print (and watch) again.
    for (const auto& r : reports)
        Q_EMIT not_printed_signal(QString::fromStdString(r.first), QString::fromStdString(r.second));
}
