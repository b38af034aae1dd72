// The print spooler and GDI through the wide-character Win32 API.
#include "os/spooler.h"
#include "os/wide.h"

#include <windows.h>
#include <winspool.h>

#include <vector>

namespace {

// GDI calls do not always set a last error: say which call failed either way.
bool fail(std::string* error, const char* call)
{
    // Read before the message is built, since allocating or converting text may overwrite the last
    // error. With a code the result looks like "OpenPrinter: (5) Access is denied."; with code 0
    // it is "StartPage failed".
    const DWORD code = GetLastError();
    *error = std::string(call) + (code ? ": " + win32_error_text(code) : std::string(" failed"));
    return false;
}

HANDLE printer_handle(PrinterHandle printer)
{
    return reinterpret_cast<HANDLE>(printer);
}

HDC device_context(DeviceContext dc)
{
    return reinterpret_cast<HDC>(dc);
}

// GetJob's answer for an id the spooler no longer holds (the job printed and
// left, or was cancelled and removed): the job's end, not a failure. Windows
// says ERROR_INVALID_PARAMETER; Wine sets no error code at all. Either way
// the worst a misreading can do is keep quiet about a job.
bool job_gone(DWORD code)
{
    // ERROR_SUCCESS counts only because read_job clears the last error before each GetJobW; a
    // leftover code from an earlier call would otherwise hide the case where none is set.
    return code == ERROR_INVALID_PARAMETER || code == ERROR_SUCCESS;
}

// GetJob level 1 on an open printer.
bool read_job(HANDLE printer, DWORD job, JobState* state, std::string* error)
{
    DWORD needed = 0;
    SetLastError(0);
    // With no buffer this call is meant to fail with ERROR_INSUFFICIENT_BUFFER and leave the byte
    // count in needed; other codes mean the job is gone or the read failed.
    if (!GetJobW(printer, job, 1, nullptr, 0, &needed)) {
        const DWORD code = GetLastError();
        if (job_gone(code)) {
            *state = JobState{};
            return true;
        }
        if (code != ERROR_INSUFFICIENT_BUFFER)
            return fail(error, "GetJob");
    }
    // JOB_INFO_1W and the strings it points at, in one aligned block.
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    // The division rounds down and the extra unit makes up for it: 100 bytes give 12 + 1 units,
    // 104 bytes. A record that has outgrown them by now fails below and is not retried.
    SetLastError(0);
    if (!GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buffer.data()),
                 static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
        if (job_gone(GetLastError())) {   // it left between the two calls
            *state = JobState{};
            return true;
        }
        return fail(error, "GetJob");
    }
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    state->in_queue = true;
    state->status = info->Status;
    return true;
}

// Keeps no state: printer handles and device contexts belong to the caller, who gives them back
// through close_printer and delete_dc. The last error is cleared before each call whose failure
// goes to fail(), because a GDI call may set none and a stale code would then be reported.
class Win32Spooler : public Spooler {
public:
    bool enum_printers(std::vector<std::string>* names, std::string* error) override
    {
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0;
        DWORD returned = 0;
        std::vector<BYTE> buffer;
        // Ask for the size, then fetch; printers added in between make the
        // buffer short again, so ask a few times.
        for (int attempt = 0; attempt < 4; ++attempt) {
            SetLastError(0);
            // The first pass has an empty buffer and normally only learns the size, which leaves
            // three passes to fetch the records.
            if (EnumPrintersW(flags, nullptr, 4, buffer.empty() ? nullptr : buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &returned)) {
                // Success with an empty buffer means there are no printers, so there are no
                // records to read.
                if (returned == 0 || buffer.empty())
                    return true;
                const auto* records = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
                for (DWORD i = 0; i < returned; ++i) {
                    // The names point into buffer; narrow copies them out before it is freed.
                    if (records[i].pPrinterName)
                        names->push_back(narrow(records[i].pPrinterName));
                }
                return true;
            }
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
                return fail(error, "EnumPrinters");
            buffer.assign(needed, 0);
        }
        // Reached when the buffer was too short on all four passes; names has not been touched.
        return fail(error, "EnumPrinters");
    }

    bool get_default_printer(std::string* name, std::string* error) override
    {
        DWORD size = 0;
        SetLastError(0);
        // The size comes back in characters, not bytes, and includes the terminating null.
        if (!GetDefaultPrinterW(nullptr, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return fail(error, "GetDefaultPrinter");   // ERROR_FILE_NOT_FOUND: no default printer
        // One character more than asked for, zero-filled. If the default changes to a longer name
        // in between, the second call fails and the caller gets that error.
        std::vector<wchar_t> buffer(size + 1, L'\0');
        size = static_cast<DWORD>(buffer.size());
        SetLastError(0);
        if (!GetDefaultPrinterW(buffer.data(), &size))
            return fail(error, "GetDefaultPrinter");
        *name = narrow(buffer.data());
        return true;
    }

    bool open_printer(const std::string& name, PrinterHandle* printer, std::string* error) override
    {
        // Not const, because OpenPrinterW takes a pointer to mutable characters.
        std::wstring wide = widen(name);
        HANDLE handle = nullptr;
        SetLastError(0);
        if (!OpenPrinterW(wide.data(), &handle, nullptr))
            return fail(error, "OpenPrinter");
        *printer = reinterpret_cast<PrinterHandle>(handle);
        return true;
    }

    bool close_printer(PrinterHandle printer, std::string* error) override
    {
        SetLastError(0);
        if (!ClosePrinter(printer_handle(printer)))
            return fail(error, "ClosePrinter");
        return true;
    }

    bool get_printer_state(PrinterHandle printer, PrinterState* state, std::string* error) override
    {
        DWORD needed = 0;
        SetLastError(0);
        // The same size-then-fetch pair as in read_job, but here no error code is read as a normal
        // answer: *state is written only on success.
        if (!GetPrinterW(printer_handle(printer), 2, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return fail(error, "GetPrinter");
        // PRINTER_INFO_2W and the strings it points at, in one aligned block.
        std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
        SetLastError(0);
        if (!GetPrinterW(printer_handle(printer), 2, reinterpret_cast<LPBYTE>(buffer.data()),
                         static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed))
            return fail(error, "GetPrinter");
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
        state->status = info->Status;
        state->attributes = info->Attributes;
        return true;
    }

    bool create_dc(const std::string& printer_name, DeviceContext* dc, std::string* error) override
    {
        const std::wstring wide = widen(printer_name);
        SetLastError(0);
        HDC hdc = CreateDCW(L"WINSPOOL", wide.c_str(), nullptr, nullptr);
        if (!hdc)
            return fail(error, "CreateDC");
        *dc = reinterpret_cast<DeviceContext>(hdc);
        return true;
    }

    int get_device_caps(DeviceContext dc, int index) override
    {
        return GetDeviceCaps(device_context(dc), index);
    }

    bool start_doc(DeviceContext dc, const std::string& doc_name, std::string* error) override
    {
        // The base class forwards start_doc_job to start_doc, and this class forwards the other
        // way. Removing the start_doc_job override below would make the two call each other
        // without end.
        int job = 0;
        return start_doc_job(dc, doc_name, &job, error);
    }

    bool start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error) override
    {
        const std::wstring wide = widen(doc_name);
        DOCINFOW info{};
        info.cbSize = sizeof(info);
        // Only borrowed: wide must live until StartDocW returns. The other fields stay zero, so no
        // output file is named and the job goes to the device.
        info.lpszDocName = wide.c_str();
        SetLastError(0);
        const int id = StartDocW(device_context(dc), &info);
        // On failure *job keeps the caller's value, unlike the base default, which sets it to 0
        // first.
        if (id <= 0)
            return fail(error, "StartDoc");
        *job = id;
        return true;
    }

    bool get_job_state(const std::string& printer_name, int job, JobState* state, std::string* error) override
    {
        // 0 is what a spooler that names no jobs hands out, and a negative id would turn into a
        // huge one in the cast to DWORD below.
        if (job <= 0) {
            *error = "GetJob: no job id";
            return false;
        }
        std::wstring wide = widen(printer_name);
        HANDLE printer = nullptr;
        SetLastError(0);
        if (!OpenPrinterW(wide.data(), &printer, nullptr))
            return fail(error, "OpenPrinter");
        // Kept in a variable so the handle is closed on either outcome. The error text is already
        // built, so ClosePrinter cannot disturb it.
        const bool ok = read_job(printer, static_cast<DWORD>(job), state, error);
        ClosePrinter(printer);   // a read handle: nothing to lose if closing fails
        return ok;
    }

    bool start_page(DeviceContext dc, std::string* error) override
    {
        SetLastError(0);
        // The page and document calls answer a positive number on success and zero or less on
        // failure, so a plain ! would take a negative answer for success.
        if (StartPage(device_context(dc)) <= 0)
            return fail(error, "StartPage");
        return true;
    }

    bool stretch_dib_bits(DeviceContext dc, int x, int y, int w, int h, const Dib& dib, std::string* error) override
    {
        // StretchDIBits trusts the header and reads width * height pixels, so a shorter vector
        // would be read past its end. The casts come before the product because 50000 x 50000
        // already exceeds an int.
        if (dib.width <= 0 || dib.height <= 0
            || dib.pixels.size() != static_cast<size_t>(dib.width) * static_cast<size_t>(dib.height)) {
            *error = "StretchDIBits: the bitmap is empty or its size does not match its pixels";
            return false;
        }
        HDC hdc = device_context(dc);
        // Nearest-neighbour scaling: bar and module edges stay sharp instead
        // of turning into grey that a thermal head dithers.
        SetLastError(0);
        if (!SetStretchBltMode(hdc, COLORONCOLOR))
            return fail(error, "SetStretchBltMode");
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = dib.width;
        info.bmiHeader.biHeight = -dib.height;   // negative: rows top-down
        info.bmiHeader.biPlanes = 1;
        // Four bytes per pixel keep each row a multiple of four bytes, as a DIB requires, so Dib's
        // rows need no padding.
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetLastError(0);
        const int lines = StretchDIBits(hdc, x, y, w, h, 0, 0, dib.width, dib.height, dib.pixels.data(), &info,
                                        DIB_RGB_COLORS, SRCCOPY);
        // The answer is a count of scan lines; GDI_ERROR is an unsigned constant that becomes -1
        // as an int.
        if (lines == 0 || lines == static_cast<int>(GDI_ERROR))
            return fail(error, "StretchDIBits");
        return true;
    }

    bool end_page(DeviceContext dc, std::string* error) override
    {
        SetLastError(0);
        if (EndPage(device_context(dc)) <= 0)
            return fail(error, "EndPage");
        return true;
    }

    bool end_doc(DeviceContext dc, std::string* error) override
    {
        SetLastError(0);
        if (EndDoc(device_context(dc)) <= 0)
            return fail(error, "EndDoc");
        return true;
    }

    bool abort_doc(DeviceContext dc, std::string* error) override
    {
        SetLastError(0);
        if (AbortDoc(device_context(dc)) <= 0)
            return fail(error, "AbortDoc");
        return true;
    }

    bool delete_dc(DeviceContext dc, std::string* error) override
    {
        SetLastError(0);
        if (!DeleteDC(device_context(dc)))
            return fail(error, "DeleteDC");
        return true;
    }
};

} // namespace

Spooler& platform_spooler()
{
    static Win32Spooler spooler;
    return spooler;
}
