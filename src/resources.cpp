#include "resources.h"

#include "json.h"
#include "os/platform.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char* const ROOTS_FILE = "trusted_roots.pem";
}

QString installed_data_dir()
{
    const QString exe = to_qstring(executable_path());
    if (exe.isEmpty())
        return {};
    const QDir exe_dir = QFileInfo(exe).absoluteDir();
    // Unix layout: bin/zelvik-agent beside share/zelvik-agent/ (the build tree
    // is staged the same way). Windows layout: the data files beside the .exe.
    const QStringList candidates = {
        exe_dir.absoluteFilePath(QStringLiteral("../share/zelvik-agent")),
        exe_dir.absolutePath(),
    };
    for (const QString& dir : candidates) {
        if (QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(ROOTS_FILE)))
            return QDir::cleanPath(dir);
    }
    return {};
}

QString get_resource_path(const QString& relative_path)
{
    QString base = installed_data_dir();
    if (base.isEmpty())
        base = QStringLiteral(ZELVIK_SOURCE_DIR);   // the folder above src/
    return base + QLatin1Char('/') + relative_path;
}

QString trusted_roots_path()
{
    const QString data = installed_data_dir();
    if (!data.isEmpty())
        return data + QLatin1Char('/') + QLatin1String(ROOTS_FILE);
    return QStringLiteral(ZELVIK_TRUSTED_ROOTS_SOURCE);
}
