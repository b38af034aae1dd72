#pragma once
// Watches the spooler jobs that labels became until each leaves the queue:
// "sent to the spooler" is not "printed", and a label stuck behind an empty
// paper roll or deleted from the queue would otherwise go unnoticed. Polls
// on the main thread's timer: one GetJob a job a tick, no thread, no timer
// at all while nothing is watched.
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <string>
#include <vector>

struct JobWatchOptions {
    int poll_interval_ms = 1000;
    // A label takes seconds; one still queued after this is reported.
    int give_up_ms = 60000;
};

class PrintJobWatch : public QObject {
    Q_OBJECT
public:
    explicit PrintJobWatch(QObject* parent = nullptr);

    void set_options(const JobWatchOptions& options);
    // Watches job `job` of `printer` (a job id of 0 or less: nothing to watch).
    void watch(const std::string& printer, int job);
    int watched_count() const { return static_cast<int>(_jobs.size()); }

Q_SIGNALS:
    // A label that has not come out: its printer and what is wrong, in the
    // agent's words. At most once per job.
    void not_printed_signal(const QString& printer, const QString& why);

private:
    struct Watched {
        std::string printer;
        int job = 0;
        QDeadlineTimer deadline;
        bool read_failure_told = false;
        bool last_read_ok = false;
    };
    void _poll();
    // False when the job needs no more looking at; *why set when it is to be reported.
    bool _look(Watched& w, std::string* why);
    std::string _still_queued_text() const;

    JobWatchOptions _options;
    std::vector<Watched> _jobs;
    QTimer _timer;
};
