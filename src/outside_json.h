#pragma once
// JSON that comes from outside: the server's messages and "config.json".
// The JSON library copies, compares, writes and (for some types) frees values
// by recursion, one stack frame per nesting level, so the depth is bounded
// here, before anything is built. Qt-free.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Deepest nesting of arrays and objects accepted ("[[1]]" is 2 deep). The
// protocol and the configuration need 3; 256 keeps every later recursion far
// inside the 1 MiB stack of a Windows thread.
constexpr int MAX_JSON_DEPTH = 256;

// Why a text was refused. what() says where (line, column, byte) and what
// kind of error, never anything of the text itself.
class JsonInputError : public std::runtime_error {
public:
    enum class Kind { syntax, too_deep, number_out_of_range };
    JsonInputError(Kind kind, std::size_t offset, const std::string& what)
        : std::runtime_error(what), kind(kind), offset(offset) {}
    Kind kind;
    std::size_t offset;   // byte offset of the error in the text
};

// Parses `text`; throws JsonInputError. Nesting deeper than MAX_JSON_DEPTH is
// refused by a scan that does not recurse, before the library sees the text.
// `read_members`: when given, the caller reads only these members of a
// top-level object; a number beyond the range of a double elsewhere (say
// "ts": 1e400) is taken as null instead of refusing the whole text.
nlohmann::ordered_json parse_outside_json(std::string_view text,
                                          const std::vector<std::string_view>* read_members = nullptr);

// "line 3, column 7 (byte 25)" for a byte offset in `text`.
std::string json_text_position(std::string_view text, std::size_t offset);

// A value from outside as it is quoted in a log or console line: text as it
// is, anything else as its JSON text (invalid UTF-8 replaced).
std::string json_value_text(const nlohmann::ordered_json& value);
