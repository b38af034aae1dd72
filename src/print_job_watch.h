#pragma once
// Watches the spooler jobs that labels became until each leaves the queue:
// "sent to the spooler" is not "printed", and a label stuck behind an empty
// paper roll or deleted from the queue would otherwise go unnoticed. The
// list of jobs and its timer live on the main thread (no timer at all while
// nothing is watched); the reads themselves (GetJob, which opens the printer
// and may wait for a network print server's RPC timeout) run on a thread of
// the watch's own, one batch at a time, their answers queued back.
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct JobWatchOptions {
    int poll_interval_ms = 1000;
    // A label takes seconds; one still queued after this is reported.
    int give_up_ms = 60000;
    // A read the spooler has not answered after this counts as failed: one
    // console line for the job, and a job past give_up_ms is let go.
    int unanswered_ms = 10000;
};

struct JobRead;
struct JobReader;

class PrintJobWatch : public QObject {
    Q_OBJECT
public:
    explicit PrintJobWatch(QObject* parent = nullptr);
    // Never waits for a read the system holds: that thread is left to end
    // on its own and touches nothing of the watch afterwards.
    ~PrintJobWatch() override;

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
        std::uint64_t key = 0;   // tells apart answers for jobs with the same printer and id
        std::string printer;
        int job = 0;
        QDeadlineTimer deadline;
        bool reading = false;   // in the batch out, not answered yet
        bool read_failure_told = false;
        bool last_read_ok = false;
    };
    void _poll();
    void _start_batch();
    void _take(const JobRead& read);
    // False when the job needs no more looking at; *why set when it is to be reported.
    bool _look(Watched& w, const JobRead& read, std::string* why);
    void _tell_read_failure(Watched& w, const std::string& error);
    // The spooler gives no answer: expired jobs go without a claim.
    void _let_go_expired(const std::string& error);
    std::string _bound_text(int ms) const;

    JobWatchOptions _options;
    std::vector<Watched> _jobs;
    QTimer _timer;
    std::uint64_t _next_key = 1;
    int _outstanding = 0;             // reads of the batch out not answered yet
    QDeadlineTimer _batch_unanswered;  // when the batch out counts as unanswered
    std::shared_ptr<JobReader> _reader;
    std::thread _thread;
};
