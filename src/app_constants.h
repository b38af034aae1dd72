#pragma once
#include <QString>

// The agent's version, shown in the tooltip and the dialog and sent to the server.
extern const QString APP_VERSION;
// Built-in server address (build setting ZELVIK_SERVER_URL); not configurable at run time.
extern const QString SERVER_URL;

// Fixed once at start-up (see init_paths in config.h); empty before that.
extern QString CONFIG_PATH;
extern QString LOG_FILE_PATH;
