/*
 * Bounds log records with counters per kind that share one time window. The first admit() while no
 * window is open starts one; no timer here ends it, so it closes in a later admit(), in
 * end_window_if_due() or in the destructor. Each of these takes the summary under the mutex and
 * logs it after releasing the mutex.
 */
#include "record_budget.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

RecordBudget::RecordBudget(std::function<double()> clock, int records, qint64 bytes, double window_s)
    : _clock(std::move(clock)), _records(records), _bytes(bytes), _window_s(window_s)
{
}

RecordBudget::~RecordBudget()
{
    QString summary;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        summary = _end_window_locked();
    }
    if (!summary.isEmpty())
        log_warning(summary);
}

double RecordBudget::_now() const
{
    if (_clock)
        return _clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool RecordBudget::admit(Kind kind, qint64 bytes)
{
    // Read before locking, so another thread may have opened a window slightly later than this;
    // the difference is then negative and the window stays open.
    const double now = _now();
    QString summary;
    bool admitted = false;
    bool first_left_out = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_open && now - _start >= _window_s)
            summary = _end_window_locked();
        if (!_open) {
            _open = true;
            _start = now;
        }
        // Bytes are compared before this record is added: with 49000 of 49152 written, a 4000-byte
        // record still passes, and the next one of its kind is left out.
        if (_written[kind] < _records && _written_bytes[kind] < _bytes) {
            ++_written[kind];
            _written_bytes[kind] += bytes;
            admitted = true;
        } else {
            // Looked at before the increment and across all kinds, so the signal goes out once per
            // window, not once per kind.
            first_left_out = std::all_of(_left_out.begin(), _left_out.end(), [](qint64 n) { return n == 0; });
            ++_left_out[kind];
        }
    }
    // Written before the record it let through, so the log stays in order.
    if (!summary.isEmpty())
        log_warning(summary);
    // Emitted after unlocking: a directly connected slot may call window_remaining_s(), which
    // locks the same non-recursive mutex.
    if (first_left_out)
        Q_EMIT left_out_signal();
    return admitted;
}

void RecordBudget::end_window_if_due()
{
    const double now = _now();
    QString summary;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_open && now - _start >= _window_s)
            summary = _end_window_locked();
    }
    if (!summary.isEmpty())
        log_warning(summary);
}

// An estimate with fixed allowances: a 100-byte message counts 140; details with one 50-byte
// frame, a 10-byte kind and a 30-byte description add 134.
qint64 RecordBudget::record_bytes(const QString& message, const FailureDetails* details)
{
    // The time stamp and level, then the text as written.
    qint64 bytes = 40 + message.toUtf8().size();
    if (details) {
        bytes += 40;
        for (const QString& frame : details->chain)
            bytes += 4 + frame.toUtf8().size();
        bytes += details->kind.toUtf8().size() + details->description.toUtf8().size();
    }
    return bytes;
}

double RecordBudget::window_remaining_s()
{
    const double now = _now();
    std::lock_guard<std::mutex> lock(_mutex);
    return _open ? qMax(0.0, _start + _window_s - now) : 0.0;
}

QString RecordBudget::_end_window_locked()
{
    // Built before the counts are cleared below, or it would come out empty.
    const QString summary = summary_text(_left_out, _records, _bytes);
    _open = false;
    _written.fill(0);
    _written_bytes.fill(0);
    _left_out.fill(0);
    return summary;
}

QString RecordBudget::summary_text(const std::array<qint64, KIND_COUNT>& left_out, int records, qint64 bytes)
{
    // Indexed by Kind, so the order must follow the enum.
    static const std::array<const char*, KIND_COUNT> NAMES = {
        "невалидный JSON", "ошибки обработки сообщений", "дублирующие задания печати",
        "двоичные сообщения", "ошибки печати", "отказы в печати",
    };
    QStringList parts;
    for (int k = 0; k < KIND_COUNT; ++k) {
        if (left_out[k] > 0)
            parts << QStringLiteral("%1 — %2").arg(QString::fromUtf8(NAMES[k])).arg(left_out[k]);
    }
    if (parts.isEmpty())
        return {};
    return QStringLiteral("Слишком много однотипных записей (пишется не более %1 записей или %2 КиБ каждого вида "
                          "в минуту), за минуту пропущено: %3.")
        .arg(records)
        .arg(bytes / 1024)
        .arg(parts.join(QStringLiteral(", ")));
}
