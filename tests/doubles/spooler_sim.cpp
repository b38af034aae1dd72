/*
 * Plays a print spooler in memory: it hands out printer and device context handles, numbers the
 * jobs and answers job queries from scripted steps. Each simulated call takes the mutex and passes
 * through _record, which logs it and applies injected failures; checks of names and handles come
 * after that and correct the logged entry if they refuse. Job reads can also be held until a
 * release or a time limit, and the mutex is free while they wait, so other threads can go on
 * calling. The sets of open handles and documents show what a caller has not given back.
 */
#include "spooler_sim.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {
// The texts Windows gives for the misuse the simulation refuses.
const char* const INVALID_HANDLE = "(6) The handle is invalid.";
const char* const INVALID_PRINTER_NAME = "(1801) The printer name is invalid.";
const char* const NO_DEFAULT_PRINTER = "(2) The system cannot find the file specified.";
const char* const INVALID_PARAMETER = "(87) The parameter is incorrect.";
const char* const RPC_UNAVAILABLE = "(1722) The RPC server is unavailable.";

SpoolerCall make_call(const char* name, std::vector<std::string> args)
{
    SpoolerCall call;
    call.name = name;
    call.args = std::move(args);
    return call;
}
}

// Job reads on other threads may still be waiting on members of this object. Ending the hold and
// raising the release count wakes them, and the wait, which frees the mutex meanwhile, lasts until
// the last one has left.
SimSpooler::~SimSpooler()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _holding = false;
    ++_releases;
    _hold_changed.notify_all();
    _hold_changed.wait(lock, [&] { return _inside == 0; });
}

// Affects reads that arrive from now on; the limit runs separately for each of them.
void SimSpooler::hold_job_reads(std::chrono::milliseconds limit)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _holding = true;
    _hold_limit = limit;
}

void SimSpooler::release_job_reads()
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _holding = false;
    ++_releases;
    _hold_changed.notify_all();
}

int SimSpooler::held_job_reads() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _held;
}

// Counts held reads too, so this is never below held_job_reads.
int SimSpooler::job_reads_inside() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _inside;
}

int SimSpooler::open_printer_count() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_open_printers.size());
}

int SimSpooler::open_dc_count() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_open_dcs.size());
}

int SimSpooler::open_doc_count() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_open_docs.size());
}

// Returns a copy, so the caller can go through it while other threads add calls.
std::vector<SpoolerCall> SimSpooler::recorded_calls() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return calls;
}

// Occurrence 0 matches every call of that name, and 2 only the second. The count runs over the
// whole log: with one start_page already recorded, a failure set for occurrence 2 hits the next
// one.
void SimSpooler::fail(const std::string& name, const std::string& error, int occurrence)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _failures.push_back({name, error, occurrence, false});
}

void SimSpooler::throw_bad_alloc(const std::string& name, int occurrence)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _failures.push_back({name, std::string(), occurrence, true});
}

// The call log stays, so occurrences keep counting from where they were.
void SimSpooler::clear_failures()
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _failures.clear();
}

std::vector<std::string> SimSpooler::call_names() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> names;
    names.reserve(calls.size());
    for (const SpoolerCall& c : calls)
        names.push_back(c.name);
    return names;
}

// Occurrences count from 1. The pointer leads into the calls vector and may dangle once another
// call is recorded, so use recorded_calls while other threads are active.
const SpoolerCall* SimSpooler::find(const std::string& name, int occurrence) const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    int seen = 0;
    for (const SpoolerCall& c : calls) {
        if (c.name == name && ++seen == occurrence)
            return &c;
    }
    return nullptr;
}

// Returns true when the call must fail, the reverse of what the public methods return. The first
// matching failure in the order they were added wins. The call is logged before std::bad_alloc is
// thrown, so a test can still find it. The mutex must be held.
bool SimSpooler::_record(SpoolerCall call, std::string* error)
{
    const int n = static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const SpoolerCall& c) { return c.name == call.name; })) + 1;
    bool failing = false;
    bool throwing = false;
    for (const Failure& f : _failures) {
        if (f.name == call.name && (f.occurrence == 0 || f.occurrence == n)) {
            throwing = f.throws;
            failing = !f.throws;
            if (error && failing)
                *error = f.error;
            break;
        }
    }
    call.failed = failing;
    call.threw = throwing;
    calls.push_back(std::move(call));
    if (throwing)
        throw std::bad_alloc();
    return failing;
}

bool SimSpooler::_known_printer(const std::string& name) const
{
    return std::find(printers.begin(), printers.end(), name) != printers.end();
}

bool SimSpooler::enum_printers(std::vector<std::string>* names, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("enum_printers", {}), error))
        return false;
    // Appends; names already in the caller's list stay.
    names->insert(names->end(), printers.begin(), printers.end());
    return true;
}

bool SimSpooler::get_default_printer(std::string* name, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("get_default_printer", {}), error))
        return false;
    if (default_printer.empty()) {
        *error = NO_DEFAULT_PRINTER;
        // _record has logged the call as successful, so a later refusal has to mark the entry. It
        // is still the last one because the mutex has been held since.
        calls.back().failed = true;
        return false;
    }
    *name = default_printer;
    return true;
}

bool SimSpooler::get_printer_state(PrinterHandle printer, PrinterState* out, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("get_printer_state", {std::to_string(printer)}), error))
        return false;
    *out = state;
    return true;
}

bool SimSpooler::open_printer(const std::string& name, PrinterHandle* printer, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("open_printer", {name}), error))
        return false;
    if (!_known_printer(name)) {
        *error = INVALID_PRINTER_NAME;
        calls.back().failed = true;
        return false;
    }
    *printer = _next_handle++;
    _open_printers.insert(*printer);
    return true;
}

bool SimSpooler::close_printer(PrinterHandle printer, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    const bool known = _open_printers.erase(printer) > 0;   // a failed close still gives the handle up
    if (_record(make_call("close_printer", {}), error))
        return false;
    if (!known) {
        *error = INVALID_HANDLE;
        calls.back().failed = true;
        return false;
    }
    return true;
}

bool SimSpooler::create_dc(const std::string& printer_name, DeviceContext* dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("create_dc", {printer_name}), error))
        return false;
    if (!_known_printer(printer_name)) {
        *error = INVALID_PRINTER_NAME;
        calls.back().failed = true;
        return false;
    }
    *dc = _next_handle++;
    _open_dcs.insert(*dc);
    return true;
}

// There is no error to hand out: an injected failure, an unknown device context and an unsupported
// index all give 0.
int SimSpooler::get_device_caps(DeviceContext dc, int index)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    std::string ignored;
    if (_record(make_call("get_device_caps", {std::to_string(index)}), &ignored) || !_open_dcs.count(dc))
        return 0;
    if (index == GDI_HORZRES)
        return horz_res;
    if (index == GDI_VERTRES)
        return vert_res;
    return 0;
}

namespace {
// Marks the last logged call as failed, so it fits only where the mutex has been held since
// _record. _read_job may wait in between and therefore marks its entry by index.
bool refuse(std::vector<SpoolerCall>& calls, std::string* error, const char* text)
{
    *error = text;
    calls.back().failed = true;
    return false;
}
}

bool SimSpooler::start_doc(DeviceContext dc, const std::string& doc_name, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    int job = 0;
    return _start_doc_job(dc, doc_name, &job, error);
}

bool SimSpooler::start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _start_doc_job(dc, doc_name, job, error);
}

// Expects the mutex to be held already; std::mutex is not recursive, so the two public entries
// lock and this does not. Both are logged as "start_doc" and share one occurrence count. A job
// number is used up only on success.
bool SimSpooler::_start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error)
{
    if (_record(make_call("start_doc", {doc_name}), error))
        return false;
    if (!_open_dcs.count(dc))
        return refuse(calls, error, INVALID_HANDLE);
    _open_docs.insert(dc);
    *job = next_job++;
    return true;
}

bool SimSpooler::get_job_state(const std::string& printer_name, int job, JobState* out, std::string* error)
{
    // A unique_lock, because waiting on the condition variable has to release and retake it.
    std::unique_lock<std::mutex> lock(_mutex);
    // Counted out however the call ends (an injected std::bad_alloc too).
    struct Inside {
        SimSpooler& sim;
        explicit Inside(SimSpooler& s) : sim(s) { ++sim._inside; }
        // The guard is declared after the lock and so destroyed before it: the count changes with
        // the mutex held, and the destructor waiting for zero is woken.
        ~Inside()
        {
            --sim._inside;
            sim._hold_changed.notify_all();
        }
    } inside(*this);
    return _read_job(lock, printer_name, job, out, error);
}

bool SimSpooler::_read_job(std::unique_lock<std::mutex>& lock, const std::string& printer_name, int job, JobState* out,
                           std::string* error)
{
    // An injected failure returns here, before the hold, and uses up no scripted step.
    if (_record(make_call("get_job_state", {printer_name, std::to_string(job)}), error))
        return false;
    const std::size_t index = calls.size() - 1;   // not back(): others may be recorded while this one is held
    if (_holding) {
        ++_held;
        // Waits for the release count to change rather than for _holding to turn false. If a test
        // releases and holds again at once, a read that noted 0 sees 1 and still leaves, though
        // _holding is true again.
        const std::uint64_t releases = _releases;
        const bool released = _hold_changed.wait_for(lock, _hold_limit, [&] { return _releases != releases; });
        --_held;
        if (!released) {
            calls[index].failed = true;
            *error = RPC_UNAVAILABLE;
            return false;
        }
    }
    if (!_known_printer(printer_name)) {
        calls[index].failed = true;
        *error = INVALID_PRINTER_NAME;
        return false;
    }
    const auto steps = job_steps.find(job);
    if (steps == job_steps.end() || steps->second.empty()) {
        *out = JobState{};
        return true;
    }
    // Each successful or failing step moves the job on by one, and the last step repeats: with
    // three steps, successive reads get steps 0, 1, 2, 2. The empty list was ruled out above, so
    // size() - 1 cannot wrap.
    std::size_t& reads = _job_reads[job];
    const JobStep& step = steps->second[std::min(reads, steps->second.size() - 1)];
    ++reads;
    if (!step.error.empty()) {
        calls[index].failed = true;
        *error = step.error;
        return false;
    }
    out->in_queue = step.in_queue;
    out->status = step.in_queue ? step.status : 0;
    return true;
}

bool SimSpooler::start_page(DeviceContext dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("start_page", {}), error))
        return false;
    return _open_dcs.count(dc) ? true : refuse(calls, error, INVALID_HANDLE);
}

bool SimSpooler::stretch_dib_bits(DeviceContext dc, int x, int y, int w, int h, const Dib& dib, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    // The geometry and the bitmap are logged before any check, so a refused drawing can be
    // inspected too.
    SpoolerCall call = make_call("stretch_dib_bits",
                                 {std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h)});
    call.x = x;
    call.y = y;
    call.w = w;
    call.h = h;
    call.dib = dib;
    if (_record(std::move(call), error))
        return false;
    if (!_open_dcs.count(dc))
        return refuse(calls, error, INVALID_HANDLE);
    // Expects one element per pixel: 2 by 3 needs 6. The sign is tested first because a negative
    // size would turn into a huge one in the cast, and multiplying as size_t avoids int overflow.
    if (dib.width <= 0 || dib.height <= 0
        || dib.pixels.size() != static_cast<size_t>(dib.width) * static_cast<size_t>(dib.height))
        return refuse(calls, error, INVALID_PARAMETER);
    return true;
}

bool SimSpooler::end_page(DeviceContext dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("end_page", {}), error))
        return false;
    return _open_dcs.count(dc) ? true : refuse(calls, error, INVALID_HANDLE);
}

bool SimSpooler::end_doc(DeviceContext dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_record(make_call("end_doc", {}), error))
        return false;
    if (!_open_dcs.count(dc))
        return refuse(calls, error, INVALID_HANDLE);
    // Reached only on success: after a failed end_doc the document still counts as open until
    // abort_doc.
    _open_docs.erase(dc);
    return true;
}

bool SimSpooler::abort_doc(DeviceContext dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _open_docs.erase(dc);   // a failed abort still gives the job up
    if (_record(make_call("abort_doc", {}), error))
        return false;
    return _open_dcs.count(dc) ? true : refuse(calls, error, INVALID_HANDLE);
}

bool SimSpooler::delete_dc(DeviceContext dc, std::string* error)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    // Erased before _record, so the handle is gone even when the call fails or throws. The
    // document set is not touched, so a document never ended still shows in open_doc_count.
    const bool known = _open_dcs.erase(dc) > 0;
    if (_record(make_call("delete_dc", {}), error))
        return false;
    return known ? true : refuse(calls, error, INVALID_HANDLE);
}
