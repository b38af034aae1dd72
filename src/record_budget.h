#pragma once
// The records that outside input causes (each message a server sends, each
// label it asks for) are bounded per kind and minute: the log is never
// rotated, and a server sending bad messages without pause would otherwise
// fill the disk with it. Below the bound every record is written as before;
// above it they are counted, and one WARNING record per minute says how many
// of each kind were left out. Safe from any thread.
#include "log.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <mutex>

class RecordBudget : public QObject {
    Q_OBJECT
public:
    enum Kind {
        invalid_json,
        message_error,
        duplicate,
        binary_message,
        print_failure,
        print_refused,
        KIND_COUNT
    };

    // Per kind and window: at most this many records and, past this many
    // bytes, none more (the record that crosses it is still written whole).
    // A record quoting a message is up to 4 KiB, more with escaped control
    // characters or failure details; 20 of them or 48 KiB a minute is at most
    // about 4 MB an hour for a kind a server floods.
    static constexpr int RECORDS_PER_WINDOW = 20;
    static constexpr qint64 BYTES_PER_WINDOW = 48 * 1024;
    static constexpr double WINDOW_S = 60.0;

    // `clock`: monotonic seconds; empty: the system's steady clock.
    explicit RecordBudget(std::function<double()> clock = {}, int records = RECORDS_PER_WINDOW,
                          qint64 bytes = BYTES_PER_WINDOW, double window_s = WINDOW_S);
    // A window with records left out is told before the budget goes.
    ~RecordBudget();
    RecordBudget(const RecordBudget&) = delete;
    RecordBudget& operator=(const RecordBudget&) = delete;

    // Whether a record of this kind, about `bytes` long, may be written now.
    // One that may not is counted for the window's summary.
    bool admit(Kind kind, qint64 bytes);
    // Ends a window whose time is over: its summary, if anything was left
    // out, is written now rather than at the next record (a timer calls it).
    void end_window_if_due();
    // Seconds until the current window is over (0: none open or over).
    double window_remaining_s();

    // About how many bytes a record of this message and details takes.
    static qint64 record_bytes(const QString& message, const FailureDetails* details = nullptr);

    // The summary record's text for these counts, empty when nothing was left out.
    static QString summary_text(const std::array<qint64, KIND_COUNT>& left_out, int records, qint64 bytes);

Q_SIGNALS:
    // The first record a window leaves out: a timer can then write the
    // summary when the window ends, with no wake-ups while nothing is left out.
    void left_out_signal();

private:
    // Called under the mutex; answers the summary of the ended window.
    QString _end_window_locked();
    double _now() const;

    const std::function<double()> _clock;
    const int _records;
    const qint64 _bytes;
    const double _window_s;
    std::mutex _mutex;
    bool _open = false;
    double _start = 0.0;
    std::array<int, KIND_COUNT> _written{};
    std::array<qint64, KIND_COUNT> _written_bytes{};
    std::array<qint64, KIND_COUNT> _left_out{};
};
