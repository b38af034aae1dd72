#pragma once
// Print requests the connection thread has handed to the main thread and the
// main thread has not yet taken, bounded in number and bytes: a server
// sending labels faster than they print would otherwise pile them up in
// memory, and those after the flood would wait hours behind them. A request
// over the bound is refused (the caller records it); the first refusal of a
// burst is signalled for one balloon. A burst ends when the main thread has
// taken every request that waited. Safe from any thread.
#include "json.h"

#include <QObject>

#include <mutex>

class PrintBacklog : public QObject {
    Q_OBJECT
public:
    // A batch of a few hundred labels sent at once is a normal day and
    // always waits whole; 500 take a few seconds to hand to the printer (about
    // 100 a second here). The bytes: four messages of the largest size a
    // connection takes, while labels of tens of KiB reach the count first.
    static constexpr int MAX_REQUESTS = 500;
    static constexpr qint64 MAX_BYTES = 64 * 1024 * 1024;

    explicit PrintBacklog(int max_requests = MAX_REQUESTS, qint64 max_bytes = MAX_BYTES);

    // The bytes a request's data holds while it waits; the same on both threads.
    static qint64 weight(const Json& data);

    // Connection thread: counts the request in if there is room (an empty
    // backlog always has room) and answers true; else answers false, and
    // the first refusal of a burst emits refused_signal.
    bool try_add(const Json& data);
    // Main thread: a request handed over is taken.
    void take(const Json& data);

    int waiting() const;
    qint64 waiting_bytes() const;
    int max_requests() const { return _max_requests; }
    qint64 max_bytes() const { return _max_bytes; }

Q_SIGNALS:
    void refused_signal();

private:
    const int _max_requests;
    const qint64 _max_bytes;
    mutable std::mutex _mutex;
    int _waiting = 0;
    qint64 _waiting_bytes = 0;
    bool _refusing = false;
};
