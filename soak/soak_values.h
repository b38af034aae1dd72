#pragma once
// The two sets of settings the save loop alternates between, and the
// configuration file the soak starts it with. A large extra member is carried
// along on every save, so each save writes enough for a kill to land inside it.
#include "json.h"

#include <string>

inline const std::string SOAK_PRINTER_A = "Принтер Альфа";
inline const std::string SOAK_PRINTER_B = "Принтер Бета";

inline Json soak_new_config_a()
{
    return Json{{"token", "soak-token-A"}, {"printer_name", SOAK_PRINTER_A}, {"autostart", false}};
}

inline Json soak_new_config_b()
{
    return Json{{"token", "soak-token-B"}, {"printer_name", SOAK_PRINTER_B}, {"autostart", true}};
}

// The extra member: a few thousand entries of text.
inline Json soak_extra_member()
{
    Json list = Json::array();
    for (int i = 0; i < 20000; ++i)
        list.push_back("этикетка-" + std::to_string(i) + "-заполнитель-для-размера-файла");
    return list;
}

// config.json as the agent writes it for values A or B (no token, "extra" last).
inline Json soak_file_record(bool b)
{
    Json record = Json::object();
    record["printer_name"] = b ? SOAK_PRINTER_B : SOAK_PRINTER_A;
    record["autostart"] = b;
    record["extra"] = soak_extra_member();
    return record;
}
