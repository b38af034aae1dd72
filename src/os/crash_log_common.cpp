#include "os/crash_log_line.h"

#include "exception_text.h"
#include "one_line.h"

std::string terminate_exception_line()
{
    std::string kind = "std::terminate";
    std::string description = "вызван без активного исключения";
    ExceptionText e;
    if (current_exception_text(&e)) {
        kind = e.kind;
        description = e.is_std ? e.what : "исключение типа, не производного от std::exception";
    }
    return one_line(kind) + ": " + one_line(description);
}
