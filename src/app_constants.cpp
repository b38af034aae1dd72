#include "app_constants.h"

// The build's version (ZELVIK_VERSION): the package an agent came in is the
// version it reports, or a server announcing that release never stops.
const QString APP_VERSION = QStringLiteral(ZELVIK_VERSION);
const QString SERVER_URL = QStringLiteral(ZELVIK_SERVER_URL);

QString CONFIG_PATH;
QString LOG_FILE_PATH;
