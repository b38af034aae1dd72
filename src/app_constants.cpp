#include "app_constants.h"

const QString APP_VERSION = QStringLiteral("1.0.0");
const QString SERVER_URL = QStringLiteral(ZELVIK_SERVER_URL);

QString CONFIG_PATH;
QString LOG_FILE_PATH;
