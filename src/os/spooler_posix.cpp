/*
 * Supplies a platform spooler without state: its bool methods go through one helper that fills
 * *error and answers false. Apart from *error and the job id, output parameters stay as the caller
 * left them.
 */
#include "os/spooler.h"

// No print spooler outside Windows: label printing never takes the Windows
// path here unless a test puts its own spooler in place. Every call is
// refused.

namespace {

bool refuse(std::string* error)
{
    *error = "not supported on this system";
    return false;
}

class UnsupportedSpooler : public Spooler {
public:
    bool enum_printers(std::vector<std::string>*, std::string* error) override { return refuse(error); }
    bool get_default_printer(std::string*, std::string* error) override { return refuse(error); }
    bool open_printer(const std::string&, PrinterHandle*, std::string* error) override { return refuse(error); }
    bool close_printer(PrinterHandle, std::string* error) override { return refuse(error); }
    bool get_printer_state(PrinterHandle, PrinterState*, std::string* error) override { return refuse(error); }
    bool create_dc(const std::string&, DeviceContext*, std::string* error) override { return refuse(error); }
    // There is no error parameter here, so 0 stands for the refusal; a caller must not divide by
    // it.
    int get_device_caps(DeviceContext, int) override { return 0; }
    bool start_doc(DeviceContext, const std::string&, std::string* error) override { return refuse(error); }
    // Ends as the inherited default would, with 0 in *job and a refusal, but without passing
    // through start_doc.
    bool start_doc_job(DeviceContext, const std::string&, int* job, std::string* error) override
    {
        *job = 0;
        return refuse(error);
    }
    // Replaces the inherited message about unnamed jobs, so the caller reads the same text as from
    // the other calls.
    bool get_job_state(const std::string&, int, JobState*, std::string* error) override { return refuse(error); }
    bool start_page(DeviceContext, std::string* error) override { return refuse(error); }
    bool stretch_dib_bits(DeviceContext, int, int, int, int, const Dib&, std::string* error) override
    {
        return refuse(error);
    }
    bool end_page(DeviceContext, std::string* error) override { return refuse(error); }
    bool end_doc(DeviceContext, std::string* error) override { return refuse(error); }
    bool abort_doc(DeviceContext, std::string* error) override { return refuse(error); }
    bool delete_dc(DeviceContext, std::string* error) override { return refuse(error); }
};

} // namespace

Spooler& platform_spooler()
{
    // Built on the first call and kept until the program ends, so the reference outlives its
    // callers.
    static UnsupportedSpooler none;
    return none;
}
