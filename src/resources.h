#pragma once
#include <QString>

// Full path of a resource file: the installed data folder joined with
// relative_path when this copy is installed, else the source tree's root
// (the folder above src/) joined with it.
QString get_resource_path(const QString& relative_path);

// The installed data folder, or empty for a copy that is not installed.
QString installed_data_dir();

// The trusted-roots PEM file the connection thread loads on every attempt.
QString trusted_roots_path();
