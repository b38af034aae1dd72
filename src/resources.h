#pragma once
#include <QString>

// Full path of a resource file: the installed data folder joined with
// relative_path when this copy is installed, else (test programs only) the
// source tree's root, else the data folder where it would be.
QString get_resource_path(const QString& relative_path);

// The one folder the installation keeps its data in: on Windows the
// executable's own folder, elsewhere share/zelvik-agent beside its bin/.
QString data_dir();
// The same, or empty when it holds no trusted-roots file (not installed).
QString installed_data_dir();

// The trusted-roots PEM file the connection thread loads on every attempt:
// only ever in data_dir(); missing there, every attempt fails and says so.
QString trusted_roots_path();
