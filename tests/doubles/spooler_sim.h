#pragma once
// A simulated print spooler for tests: configurable printers and printable
// area, a record of every call in order, and failures injected on demand.
// Qt-free, like the interface it implements. Every call may come from any
// thread (the job watch reads on its own); job reads can be held, as a print
// server that stopped answering holds GetJob.
#include "os/spooler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct SpoolerCall {
    std::string name;                 // the interface operation, e.g. "start_doc"
    std::vector<std::string> args;    // its arguments in text form (names, indices, rectangles)
    bool failed = false;              // answered with a failure
    bool threw = false;               // threw std::bad_alloc instead of answering
    // stretch_dib_bits only: the destination rectangle and a copy of the bitmap.
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    Dib dib;
};

class SimSpooler : public Spooler {
public:
    SimSpooler() = default;
    // Lets held reads go and waits until every call has returned.
    ~SimSpooler() override;
    SimSpooler(const SimSpooler&) = delete;
    SimSpooler& operator=(const SimSpooler&) = delete;

    std::vector<std::string> printers;   // what enum_printers lists and open_printer/create_dc accept
    std::string default_printer;         // empty: no default printer
    int horz_res = 464;                  // GetDeviceCaps(HORZRES)
    int vert_res = 320;                  // GetDeviceCaps(VERTRES)
    PrinterState state;                  // what get_printer_state answers for every printer

    // What get_job_state answers for a job, read after read: one step each,
    // the last one repeating. A job without steps has left the queue.
    struct JobStep {
        bool in_queue = true;
        std::uint32_t status = 0;   // JOB_STATE_* bits
        std::string error;          // not empty: the read fails with this
    };
    std::map<int, std::vector<JobStep>> job_steps;   // by job id
    int next_job = 1;                                // the id the next document gets

    // Read directly only while no other thread calls; else recorded_calls().
    std::vector<SpoolerCall> calls;

    // Makes the `occurrence`-th call (1-based, counted over the whole record)
    // of the operation `name` fail with `error`; occurrence 0: every call.
    // For get_device_caps a failure answers 0, as GDI does.
    void fail(const std::string& name, const std::string& error, int occurrence = 1);
    // Makes that call throw std::bad_alloc instead, as running out of memory
    // inside the step does. A call that gives something back (close_printer,
    // delete_dc, abort_doc) has given it back before it throws; any other
    // call throws before it takes effect.
    void throw_bad_alloc(const std::string& name, int occurrence = 1);
    void clear_failures();

    std::vector<std::string> call_names() const;
    // nullptr when absent; the pointer is good while no other thread calls.
    const SpoolerCall* find(const std::string& name, int occurrence = 1) const;
    std::vector<SpoolerCall> recorded_calls() const;   // a copy, safe beside calls from other threads

    // From now on each get_job_state, once recorded, waits until
    // release_job_reads(), or at most `limit`: then it fails with the RPC
    // timeout's text, as Windows answers for a print server gone silent.
    void hold_job_reads(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void release_job_reads();   // held reads answer at once, later ones are not held
    int held_job_reads() const;      // reads waiting in the hold now
    int job_reads_inside() const;    // get_job_state calls not returned yet
    // Handles opened and not yet given to close_printer / delete_dc.
    int open_printer_count() const;
    int open_dc_count() const;
    // Documents started and neither ended nor aborted (deleting their device
    // context does not count: the job would stay half made in the queue).
    int open_doc_count() const;

    bool enum_printers(std::vector<std::string>* names, std::string* error) override;
    bool get_default_printer(std::string* name, std::string* error) override;
    bool open_printer(const std::string& name, PrinterHandle* printer, std::string* error) override;
    bool close_printer(PrinterHandle printer, std::string* error) override;
    bool get_printer_state(PrinterHandle printer, PrinterState* state, std::string* error) override;
    bool create_dc(const std::string& printer_name, DeviceContext* dc, std::string* error) override;
    int get_device_caps(DeviceContext dc, int index) override;
    bool start_doc(DeviceContext dc, const std::string& doc_name, std::string* error) override;
    // Recorded as "start_doc" (the same StartDoc), args {doc_name}.
    bool start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error) override;
    // Recorded as "get_job_state", args {printer, job}.
    bool get_job_state(const std::string& printer_name, int job, JobState* state, std::string* error) override;
    bool start_page(DeviceContext dc, std::string* error) override;
    bool stretch_dib_bits(DeviceContext dc, int x, int y, int w, int h, const Dib& dib, std::string* error) override;
    bool end_page(DeviceContext dc, std::string* error) override;
    bool end_doc(DeviceContext dc, std::string* error) override;
    bool abort_doc(DeviceContext dc, std::string* error) override;
    bool delete_dc(DeviceContext dc, std::string* error) override;

private:
    struct Failure {
        std::string name;
        std::string error;
        int occurrence = 1;
        bool throws = false;
    };
    // Records the call; answers true when an injected failure applies to it,
    // throws when an injected std::bad_alloc does.
    bool _record(SpoolerCall call, std::string* error);
    bool _known_printer(const std::string& name) const;
    bool _start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error);
    bool _read_job(std::unique_lock<std::mutex>& lock, const std::string& printer_name, int job, JobState* state,
                   std::string* error);

    mutable std::mutex _mutex;   // each call holds it; set the public members before the calls they are for
    std::condition_variable _hold_changed;
    bool _holding = false;
    std::uint64_t _releases = 0;
    std::chrono::milliseconds _hold_limit{0};
    int _held = 0;
    int _inside = 0;
    std::vector<Failure> _failures;
    std::set<PrinterHandle> _open_printers;
    std::set<DeviceContext> _open_dcs;
    std::set<DeviceContext> _open_docs;
    std::map<int, std::size_t> _job_reads;
    std::uintptr_t _next_handle = 0x100;
};
