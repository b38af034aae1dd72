#pragma once
// What every fuzz target shares: a Qt application object, the log sent to
// /dev/null, captured console lines, a scratch folder and a hard check.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

// Call once from LLVMFuzzerInitialize.
void fuzz_init(int* argc, char*** argv);

// A folder of this process's own, removed when the process exits normally.
QString fuzz_scratch_dir();

// The console lines written since the last call (and forgets them).
QStringList fuzz_take_console_lines();

// The log goes to a scratch file from the first call on; each call answers
// the lines written since the previous one (and empties the file).
QStringList fuzz_take_log_lines();

// Every line is a stamped record whose message starts with one of
// `messages`, or a line of failure details that follows such a record (the
// "Traceback" line, frames indented by two blanks, then one "kind: text"
// line); no line contains one of `secrets`. Anything else is a finding.
void fuzz_check_log_lines(const QStringList& lines, const QStringList& messages, const QStringList& secrets,
                          const QString& input);

// A broken expectation is a finding: report it and abort, so libFuzzer keeps
// the input as a crash.
[[noreturn]] void fuzz_fail(const char* what, const QString& detail = QString());
#define FUZZ_CHECK(cond, detail) \
    do { \
        if (!(cond)) \
            fuzz_fail(#cond, (detail)); \
    } while (0)
