/*
 * Formats the first and last lines of a std::terminate record; the per-OS terminate hooks write
 * the call trace between the two.
 */
#include "os/crash_log_line.h"

#include "exception_text.h"
#include "one_line.h"
#include "os/crash_log.h"

CrashLine terminate_head(void (*put_stamp)(CrashLine&), void (*put_thread)(CrashLine&), const char* newline)
{
    CrashLine head;
    put_stamp(head);
    head.put(" [ERROR] ");
    head.put(CRASH_LOG_MESSAGE);
    head.put(" std::terminate, ");
    put_thread(head);
    head.end(newline);
    return head;
}

std::string terminate_exception_line(const char* newline)
{
    std::string kind = "std::terminate";
    std::string description = "вызван без активного исключения";
    ExceptionText e;
    if (current_exception_text(&e)) {
        kind = e.kind;
        // Without a std::exception base there is no what() to quote, so a fixed phrase stands in.
        description = e.is_std ? e.what : "исключение типа, не производного от std::exception";
    }
    // The newline joins after one_line has run, so it stays a real line break.
    return one_line(kind) + ": " + one_line(description) + newline;
}
