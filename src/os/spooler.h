#pragma once
// The print spooler and GDI calls label printing needs, behind an interface:
// the Win32 implementation on Windows, a simulated one in tests
// (tests/doubles). Qt-free.
#include "os/scoped_override.h"
#include <cstdint>
#include <string>
#include <vector>

using PrinterHandle = std::uintptr_t;
using DeviceContext = std::uintptr_t;

// A device-independent bitmap: top-down, 32 bits per pixel, each pixel
// 0x00RRGGBB (BGRX in memory, as a BI_RGB DIB), rows without padding.
struct Dib {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;   // width * height
};

constexpr int GDI_HORZRES = 8;
constexpr int GDI_VERTRES = 10;

// What GetPrinter (level 2) says of a printer: its Status and Attributes bits.
struct PrinterState {
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
};
// The bits that mean the printer cannot print now (winspool.h's values).
constexpr std::uint32_t PRINTER_STATE_PAUSED = 0x00000001;          // PRINTER_STATUS_PAUSED
constexpr std::uint32_t PRINTER_STATE_ERROR = 0x00000002;           // PRINTER_STATUS_ERROR
constexpr std::uint32_t PRINTER_STATE_PAPER_JAM = 0x00000008;       // PRINTER_STATUS_PAPER_JAM
constexpr std::uint32_t PRINTER_STATE_PAPER_OUT = 0x00000010;       // PRINTER_STATUS_PAPER_OUT
constexpr std::uint32_t PRINTER_STATE_OFFLINE = 0x00000080;         // PRINTER_STATUS_OFFLINE
constexpr std::uint32_t PRINTER_STATE_NOT_AVAILABLE = 0x00001000;   // PRINTER_STATUS_NOT_AVAILABLE
constexpr std::uint32_t PRINTER_STATE_DOOR_OPEN = 0x00400000;       // PRINTER_STATUS_DOOR_OPEN
constexpr std::uint32_t PRINTER_ATTRIBUTE_OFFLINE = 0x00000400;     // PRINTER_ATTRIBUTE_WORK_OFFLINE

// What GetJob (level 1) says of one spooler job. A job that is no longer in
// the queue (printed and removed, or cancelled and gone) is not an error:
// in_queue is false.
struct JobState {
    bool in_queue = false;
    std::uint32_t status = 0;   // JOB_INFO_1's Status bits while in_queue
};
// JOB_INFO_1 Status bits (winspool.h's values).
constexpr std::uint32_t JOB_STATE_PAUSED = 0x00000001;              // JOB_STATUS_PAUSED
constexpr std::uint32_t JOB_STATE_ERROR = 0x00000002;               // JOB_STATUS_ERROR
constexpr std::uint32_t JOB_STATE_DELETING = 0x00000004;            // JOB_STATUS_DELETING
constexpr std::uint32_t JOB_STATE_SPOOLING = 0x00000008;            // JOB_STATUS_SPOOLING
constexpr std::uint32_t JOB_STATE_PRINTING = 0x00000010;            // JOB_STATUS_PRINTING
constexpr std::uint32_t JOB_STATE_OFFLINE = 0x00000020;             // JOB_STATUS_OFFLINE
constexpr std::uint32_t JOB_STATE_PAPER_OUT = 0x00000040;           // JOB_STATUS_PAPEROUT
constexpr std::uint32_t JOB_STATE_PRINTED = 0x00000080;             // JOB_STATUS_PRINTED
constexpr std::uint32_t JOB_STATE_DELETED = 0x00000100;             // JOB_STATUS_DELETED
constexpr std::uint32_t JOB_STATE_BLOCKED = 0x00000200;             // JOB_STATUS_BLOCKED_DEVQ
constexpr std::uint32_t JOB_STATE_USER_INTERVENTION = 0x00000400;   // JOB_STATUS_USER_INTERVENTION
constexpr std::uint32_t JOB_STATE_COMPLETE = 0x00001000;            // JOB_STATUS_COMPLETE

// Every call answers true on success; on failure false and *error holds the
// system's description of the failure.
class Spooler {
public:
    virtual ~Spooler() = default;
    // EnumPrinters(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, no server):
    // appends the printer names in the records' order.
    virtual bool enum_printers(std::vector<std::string>* names, std::string* error) = 0;
    virtual bool get_default_printer(std::string* name, std::string* error) = 0;
    virtual bool open_printer(const std::string& name, PrinterHandle* printer, std::string* error) = 0;
    virtual bool close_printer(PrinterHandle printer, std::string* error) = 0;
    // GetPrinter level 2 on an open printer: its status and attributes.
    virtual bool get_printer_state(PrinterHandle printer, PrinterState* state, std::string* error) = 0;
    // CreateDC for the printer by name, no device settings (the printer's defaults).
    virtual bool create_dc(const std::string& printer_name, DeviceContext* dc, std::string* error) = 0;
    virtual int get_device_caps(DeviceContext dc, int index) = 0;
    virtual bool start_doc(DeviceContext dc, const std::string& doc_name, std::string* error) = 0;
    // StartDoc that also hands back the spooler's id of the new job (StartDoc's
    // positive answer) in *job. A spooler that cannot name its jobs keeps this
    // default: start_doc, and 0 in *job (the job is then not watched).
    virtual bool start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error);
    // GetJob level 1 for one job of the named printer (opened and closed
    // around the call). A job the spooler no longer holds answers true with
    // in_queue false. The default refuses: a spooler that names no jobs has
    // none to read.
    virtual bool get_job_state(const std::string& printer_name, int job, JobState* state, std::string* error);
    virtual bool start_page(DeviceContext dc, std::string* error) = 0;
    // StretchDIBits: destination (x, y, w, h), source the whole bitmap.
    virtual bool stretch_dib_bits(DeviceContext dc, int x, int y, int w, int h, const Dib& dib, std::string* error) = 0;
    virtual bool end_page(DeviceContext dc, std::string* error) = 0;
    virtual bool end_doc(DeviceContext dc, std::string* error) = 0;
    virtual bool abort_doc(DeviceContext dc, std::string* error) = 0;
    virtual bool delete_dc(DeviceContext dc, std::string* error) = 0;
};

// The spooler the logic uses: the override when set, else the platform's.
Spooler& current_spooler();
using ScopedSpooler = ScopedOverride<Spooler>;
// Win32 on Windows; elsewhere one that refuses every call (never consulted there).
Spooler& platform_spooler();
