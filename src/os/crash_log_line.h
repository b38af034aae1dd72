#pragma once
// The fixed buffer a crash record is formatted into by hand (no allocation,
// no locale, no stdio), shared by the per-OS crash hooks.
#include <cstddef>
#include <cstdint>
#include <string>

struct CrashLine {
    char text[1024];
    std::size_t size = 0;

    void put(const char* s)
    {
        while (*s && size < sizeof(text))
            text[size++] = *s++;
    }
    void put(const char* s, std::size_t n)
    {
        for (std::size_t i = 0; i < n && size < sizeof(text); ++i)
            text[size++] = s[i];
    }
    // Ends the line with `newline`, cutting the text if that is what it takes
    // (a record always ends its line).
    void end(const char* newline)
    {
        std::size_t n = 0;
        while (newline[n])
            ++n;
        if (size + n > sizeof(text))
            size = sizeof(text) - n;
        put(newline);
    }
    void put_digits(unsigned long long value, int width)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n < width && n < 24)
            digits[n++] = '0';
        while (n)
            put(&digits[--n], 1);
    }
    void put_number(long long value)
    {
        if (value < 0) {
            put("-");
            put_digits(static_cast<unsigned long long>(-(value + 1)) + 1, 1);
        } else {
            put_digits(static_cast<unsigned long long>(value), 1);
        }
    }
    void put_hex(std::uintptr_t value)
    {
        static const char HEX[] = "0123456789abcdef";
        put("0x");
        char digits[2 * sizeof(value)];
        int n = 0;
        do {
            digits[n++] = HEX[value & 0xf];
            value >>= 4;
        } while (value);
        while (n)
            put(&digits[--n], 1);
    }
};

// The head line of a std::terminate record, with the platform's time stamp
// and thread.
CrashLine terminate_head(void (*put_stamp)(CrashLine&), void (*put_thread)(CrashLine&), const char* newline);
// Its last line: the exception's type and text ("вызван без активного
// исключения" when none is being handled), each made one line (an exception
// text comes from anywhere). It allocates: the terminate hook runs outside
// any signal handler.
std::string terminate_exception_line(const char* newline);
