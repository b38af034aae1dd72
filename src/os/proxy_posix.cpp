#include "os/proxy.h"

#include <initializer_list>

namespace {

// The value of the first of these variables that holds something, and its name.
QString first_set(std::initializer_list<const char*> names, QString* which)
{
    for (const char* name : names) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (!value.isEmpty()) {
            if (which)
                *which = QLatin1String(name);
            return value;
        }
    }
    return QString();
}

} // namespace

// As curl reads them for an https:// address: the lower-case name first.
// http_proxy is not read: it is meant for plain-text HTTP.
ProxyChoice system_proxy_for(const QString& host, quint16 port)
{
    QString setting;
    const QString url = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &setting);
    if (url.isEmpty() || no_proxy_matches(first_set({"no_proxy", "NO_PROXY"}, nullptr), host, port))
        return ProxyChoice();
    return proxy_from_url(url, setting);
}
