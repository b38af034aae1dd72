#include "outside_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace {

using OrderedJson = nlohmann::ordered_json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c)
{
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && is_digit(t[i]))
            ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

// E for a number 0.ddd × 10^E (0 for zero); saturates far beyond any double.
long long decimal_exponent(std::string_view t)
{
    constexpr long long CAP = 1'000'000'000;
    std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
    long long int_digits = 0;
    long long fraction_zeros = 0;
    bool nonzero_int = false;
    bool nonzero_fraction = false;
    bool point = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        const char c = t[i];
        if (c == '.') {
            point = true;
        } else if (!point) {
            if (nonzero_int || c != '0') {
                nonzero_int = true;
                int_digits = std::min(int_digits + 1, CAP);
            }
        } else if (!nonzero_int && !nonzero_fraction) {
            if (c == '0')
                fraction_zeros = std::min(fraction_zeros + 1, CAP);
            else
                nonzero_fraction = true;
        }
    }
    if (!nonzero_int && !nonzero_fraction)
        return 0;
    long long exponent = 0;
    bool negative = false;
    if (i < t.size()) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            negative = t[i++] == '-';
        for (; i < t.size(); ++i)
            exponent = std::min(exponent * 10 + (t[i] - '0'), CAP);
    }
    return (nonzero_int ? int_digits : -fraction_zeros) + (negative ? -exponent : exponent);
}

// What the JSON library refuses as "number overflow": a valid number whose
// magnitude is beyond a double. Too small a magnitude is no failure (it reads
// as zero), so it is not counted here.
bool overflows_double(std::string_view t)
{
    const bool exponent = t.find_first_of("eE") != std::string_view::npos;
    if (!exponent && t.size() <= 308)
        return false;   // at most 308 digits always fit (10^308 - 1 < DBL_MAX); 309 nines do not
    if (!is_json_number(t) || decimal_exponent(t) <= 0)
        return false;
    double value = 0.0;
    const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
    return result.ec == std::errc::result_out_of_range || (result.ec == std::errc() && std::isinf(value));
}

// The library's description of a parse error without the part that quotes
// the text ("; last read: '...'") and without its own position prefix.
std::string syntax_kind(const OrderedJson::parse_error& e)
{
    std::string message = e.what();
    const auto id_end = message.find("] ");
    if (id_end != std::string::npos)
        message.erase(0, id_end + 2);
    if (message.rfind("parse error", 0) == 0) {
        const auto colon = message.find(": ");
        message.erase(0, colon == std::string::npos ? message.size() : colon + 2);
    }
    const auto quoted = message.find("; last read");
    if (quoted != std::string::npos)
        message.erase(quoted);
    return message;
}

} // namespace

std::string json_text_position(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

nlohmann::ordered_json parse_outside_json(std::string_view text, const std::vector<std::string_view>* read_members)
{
    // One pass without recursion: the bracket depth outside strings (for a
    // valid text, its nesting depth) and the numbers beyond a double.
    std::vector<std::size_t> tolerated;   // offsets of such numbers in members nobody reads
    std::size_t first_refused_overflow = std::string_view::npos;
    int depth = 0;
    bool top_object = false;
    bool expect_name = false;   // the next string at depth 1 names a member of the top-level object
    bool member_read = true;    // the current top-level member may be read (unknown counts as read)
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = ++i;
            bool escaped = false;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\') {
                    escaped = true;
                    ++i;
                }
                ++i;
            }
            if (depth == 1 && top_object && expect_name) {
                const std::string_view name = text.substr(start, std::min(i, text.size()) - start);
                // A name written with escapes might spell a read member: counted as read.
                member_read = !read_members || escaped
                    || std::find(read_members->begin(), read_members->end(), name) != read_members->end();
                expect_name = false;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            if (++depth > MAX_JSON_DEPTH)
                throw JsonInputError(JsonInputError::Kind::too_deep, i,
                                     "values nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels at "
                                         + json_text_position(text, i));
            if (depth == 1) {
                top_object = c == '{';
                expect_name = top_object;
                member_read = true;
            }
        } else if (c == '}' || c == ']') {
            if (depth > 0)
                --depth;
        } else if (c == ',') {
            if (depth == 1 && top_object)
                expect_name = true;
        } else if (c == '-' || is_digit(c)) {
            std::size_t end = i;
            while (end < text.size() && is_number_char(text[end]))
                ++end;
            if (overflows_double(text.substr(i, end - i))) {
                if (read_members && top_object && depth >= 1 && !member_read)
                    tolerated.push_back(i);
                else if (first_refused_overflow == std::string_view::npos)
                    first_refused_overflow = i;
            }
            i = end - 1;
        }
    }

    std::string replaced;
    std::string_view input = text;
    if (!tolerated.empty()) {
        // The same length, so every offset stays that of the text as received.
        replaced.assign(text);
        for (const std::size_t at : tolerated) {
            std::size_t end = at;
            while (end < replaced.size() && is_number_char(replaced[end]))
                ++end;
            replaced.replace(at, end - at, "null" + std::string(end - at - 4, ' '));
        }
        input = replaced;
    }
    try {
        return OrderedJson::parse(input.begin(), input.end());
    } catch (const OrderedJson::parse_error& e) {
        const std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        throw JsonInputError(JsonInputError::Kind::syntax, offset,
                             "invalid JSON at " + json_text_position(text, offset) + ": " + syntax_kind(e));
    } catch (const OrderedJson::out_of_range&) {
        const std::size_t offset = first_refused_overflow == std::string_view::npos ? 0 : first_refused_overflow;
        throw JsonInputError(JsonInputError::Kind::number_out_of_range, offset,
                             "number out of range at " + json_text_position(text, offset));
    }
}

std::string json_value_text(const nlohmann::ordered_json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
