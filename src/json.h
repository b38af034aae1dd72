#pragma once
// Member order and the exact number type (2 vs 2.0) matter for the
// configuration file and the server's messages: ordered_json keeps both.
#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QString>

using Json = nlohmann::ordered_json;
Q_DECLARE_METATYPE(Json)

inline QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }
