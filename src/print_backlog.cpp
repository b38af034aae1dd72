#include "print_backlog.h"

PrintBacklog::PrintBacklog(int max_requests, qint64 max_bytes)
    : _max_requests(max_requests), _max_bytes(max_bytes)
{
}

qint64 PrintBacklog::weight(const Json& data)
{
    // One level deep: the image is a long string member and is measured
    // without copying it; nested values (depth bounded by the parser) are
    // measured as text.
    constexpr qint64 ENTRY = 16;
    if (data.is_string())
        return ENTRY + static_cast<qint64>(data.get_ref<const std::string&>().size());
    if (!data.is_structured())
        return ENTRY;
    qint64 total = ENTRY;
    for (auto it = data.begin(); it != data.end(); ++it) {
        total += ENTRY;
        if (data.is_object())
            total += static_cast<qint64>(it.key().size());
        const Json& value = it.value();
        if (value.is_string())
            total += static_cast<qint64>(value.get_ref<const std::string&>().size());
        else if (value.is_structured())
            total += static_cast<qint64>(value.dump().size());
    }
    return total;
}

bool PrintBacklog::try_add(const Json& data)
{
    const qint64 bytes = weight(data);
    bool first_refusal = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_waiting == 0 || (_waiting < _max_requests && _waiting_bytes + bytes <= _max_bytes)) {
            ++_waiting;
            _waiting_bytes += bytes;
            return true;
        }
        first_refusal = !_refusing;
        _refusing = true;
    }
    if (first_refusal)
        Q_EMIT refused_signal();
    return false;
}

void PrintBacklog::take(const Json& data)
{
    const qint64 bytes = weight(data);
    std::lock_guard<std::mutex> lock(_mutex);
    // A request from a thread given no backlog is not counted: nothing to take.
    if (_waiting == 0)
        return;
    --_waiting;
    _waiting_bytes = qMax<qint64>(0, _waiting_bytes - bytes);
    if (_waiting == 0) {
        _waiting_bytes = 0;
        _refusing = false;
    }
}

int PrintBacklog::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waiting;
}

qint64 PrintBacklog::waiting_bytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waiting_bytes;
}
