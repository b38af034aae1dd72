#include "resources.h"

#include "json.h"
#include "os/platform.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char* const ROOTS_FILE = "trusted_roots.pem";
}

QString data_dir()
{
    const QString exe = to_qstring(executable_path());
    if (exe.isEmpty())
        return {};
    const QDir exe_dir = QFileInfo(exe).absoluteDir();
    // One place per system, written only by the installation: on Windows the
    // program folder itself (its parent, or a "share" folder beside it, may be
    // anyone's: C:\share\… beside C:\Zelvik); elsewhere share/zelvik-agent
    // beside bin/ (the build tree is staged the same way).
    if (current_os() == Os::windows)
        return QDir::cleanPath(exe_dir.absolutePath());
    return QDir::cleanPath(exe_dir.absoluteFilePath(QStringLiteral("../share/zelvik-agent")));
}

QString installed_data_dir()
{
    const QString dir = data_dir();
    if (dir.isEmpty() || !QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(ROOTS_FILE)))
        return {};
    return dir;
}

QString get_resource_path(const QString& relative_path)
{
    QString base = installed_data_dir();
    // A build-tree run of a test program finds its icon in the sources; the
    // product has no such folder compiled in.
    if (base.isEmpty())
        base = QStringLiteral(ZELVIK_SOURCE_DIR);
    if (base.isEmpty())
        base = data_dir();
    return base + QLatin1Char('/') + relative_path;
}

QString trusted_roots_path()
{
    const QString dir = data_dir();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + QLatin1String(ROOTS_FILE);
}
