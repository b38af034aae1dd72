#pragma once
// A simulated print spooler for tests: configurable printers and printable
// area, a record of every call in order, and failures injected on demand.
// Qt-free, like the interface it implements.
#include "os/spooler.h"

#include <map>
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
    const SpoolerCall* find(const std::string& name, int occurrence = 1) const;   // nullptr when absent
    // Handles opened and not yet given to close_printer / delete_dc.
    int open_printer_count() const { return static_cast<int>(_open_printers.size()); }
    int open_dc_count() const { return static_cast<int>(_open_dcs.size()); }
    // Documents started and neither ended nor aborted (deleting their device
    // context does not count: the job would stay half made in the queue).
    int open_doc_count() const { return static_cast<int>(_open_docs.size()); }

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

    std::vector<Failure> _failures;
    std::set<PrinterHandle> _open_printers;
    std::set<DeviceContext> _open_dcs;
    std::set<DeviceContext> _open_docs;
    std::map<int, std::size_t> _job_reads;
    std::uintptr_t _next_handle = 0x100;
};
