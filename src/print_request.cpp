/*
 * Copies the members it finds in a message's data without checking their types; one present as
 * null replaces its default, even for copies.
 */
#include "print_request.h"

PrintRequest PrintRequest::from_data(const nlohmann::ordered_json& data)
{
    PrintRequest request;
    if (!data.is_object())
        return request;
    if (data.contains("sticker_base64"))
        request.image = data["sticker_base64"];
    if (data.contains("printer_name"))
        request.printer_name = data["printer_name"];
    if (data.contains("copies"))
        request.copies = data["copies"];
    return request;
}
