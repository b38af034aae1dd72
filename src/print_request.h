#pragma once
// A print request and what became of it, one shape from the message to the
// spooler and back. The values stay exactly as the server sent them (any JSON
// type): the records quote them as received, and each printing step reads
// what it needs. A new per-message option is a field here and a line in
// from_data. Qt-free: the Windows sequence (zelvik_native) takes it too.
#include <nlohmann/json.hpp>

#include <string>

// The spooler job a printed document became: the printer it went to and the
// id StartDoc gave it (0: the spooler named none, nothing to watch).
struct SpooledJob {
    std::string printer;
    int id = 0;
};

struct PrintRequest {
    nlohmann::ordered_json image = "";     // "sticker_base64": the label's Base64
    nlohmann::ordered_json printer_name;   // null: none named (the default printer)
    nlohmann::ordered_json copies = 1;     // missing: 1

    // The request in a print_sticker message's data; members it lacks (or
    // data that is no object) keep the defaults above.
    static PrintRequest from_data(const nlohmann::ordered_json& data);
};

struct PrintOutcome {
    bool sent = false;       // handed to the spooler, or the preview written
    // "{printer}: {state}" when the printer cannot print now (Windows): the
    // label waits in the queue all the same.
    std::string not_ready;
    SpooledJob job;          // the job it became (Windows)
};
