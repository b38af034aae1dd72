#include "print_windows.h"

#include "exception_text.h"
#include "os/console.h"
#include "outside_json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace {

const char* const DOC_NAME = "Zelvik_Sticker_58x40";
const std::string FAILURE_LINE = "Ошибка печати на Windows: ";

// A line lost when even writing it runs out of memory: nothing else is left
// to tell.
bool failed(const std::string& error)
{
    try {
        printer_service_line(FAILURE_LINE + error);
    } catch (...) {
    }
    return false;
}

// How many pages `copies` asks for; false when it is not a JSON whole number
// (2.0, 2.5, "2", null, true all refuse).
bool page_count(const nlohmann::ordered_json& copies, std::uint64_t* pages)
{
    if (copies.is_number_unsigned()) {
        *pages = copies.get<std::uint64_t>();
        return true;
    }
    if (copies.is_number_integer()) {
        const std::int64_t n = copies.get<std::int64_t>();
        *pages = n > 0 ? static_cast<std::uint64_t>(n) : 0;
        return true;
    }
    return false;
}

// One side of the image within the 1:1 bound of the printable area's side.
bool near_size(int image, int area)
{
    const int off = image > area ? image - area : area - image;
    return off <= ONE_TO_ONE_MAX_PIXELS && off * 100 <= area * ONE_TO_ONE_PERCENT;
}

// One side drawn at its own size: a smaller image centred (the odd pixel of
// margin to the right or bottom), a larger one clipped evenly (the odd pixel
// taken from the right or bottom).
void place_one_to_one(int image, int area, int* dest, int* size, int* src, int* src_size)
{
    if (image <= area) {
        *dest = (area - image) / 2;
        *size = image;
        *src = 0;
        *src_size = image;
    } else {
        *dest = 0;
        *size = area;
        *src = (image - area) / 2;
        *src_size = area;
    }
}

// The bitmap to draw: a copy of the part of the image a 1:1 placement keeps
// (in *clip), or the image itself when all of it is drawn. A bitmap whose
// pixels do not match its size goes as it is, for the spooler to refuse.
const Dib& drawn_part(const Dib& image, const FitRect& r, Dib* clip)
{
    if ((r.src_x == 0 && r.src_y == 0 && r.src_w == image.width && r.src_h == image.height)
        || image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
        return image;
    clip->width = r.src_w;
    clip->height = r.src_h;
    clip->pixels.resize(static_cast<size_t>(r.src_w) * static_cast<size_t>(r.src_h));
    for (int y = 0; y < r.src_h; ++y) {
        const auto from = image.pixels.begin()
            + static_cast<std::ptrdiff_t>(static_cast<size_t>(r.src_y + y) * static_cast<size_t>(image.width)
                                          + static_cast<size_t>(r.src_x));
        std::copy(from, from + r.src_w, clip->pixels.begin() + static_cast<std::ptrdiff_t>(y) * r.src_w);
    }
    return *clip;
}

// Guard for what the sequence takes from the spooler: gives it back on every
// way out (an early return, an exception such as running out of memory while
// a line or the bitmap is made) unless the normal path gave it back or
// dismissed the guard. Its destructor runs while a failure is already on its
// way, so it swallows its own: the first failure is the one reported.
class GiveBack {
public:
    using Step = bool (Spooler::*)(std::uintptr_t, std::string*);
    GiveBack(Spooler& spooler, std::uintptr_t handle, Step step) : _spooler(spooler), _handle(handle), _step(step) {}
    ~GiveBack()
    {
        if (!_pending)
            return;
        try {
            std::string ignored;
            (_spooler.*_step)(_handle, &ignored);
        } catch (...) {
        }
    }
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    // Gives it back now; it counts as given back whatever the answer (a
    // handle is never closed twice).
    bool now(std::string* error)
    {
        _pending = false;
        return (_spooler.*_step)(_handle, error);
    }
    void dismiss() { _pending = false; }

private:
    Spooler& _spooler;
    std::uintptr_t _handle;
    Step _step;
    bool _pending = true;
};

// Everything after the printer was opened. Answers the failure's description
// (empty on success); what it started it ends or aborts itself, the printer
// handle is the caller's.
std::string print_document(Spooler& spooler, const std::string& target_printer, const Dib& image,
                           std::uint64_t pages, int* job)
{
    std::string error;
    DeviceContext dc = 0;
    if (!spooler.create_dc(target_printer, &dc, &error))
        return error;
    GiveBack context(spooler, dc, &Spooler::delete_dc);

    const int horz_res = spooler.get_device_caps(dc, GDI_HORZRES);
    const int vert_res = spooler.get_device_caps(dc, GDI_VERTRES);
    // GetDeviceCaps answers 0 when it cannot tell; drawing into an empty area
    // would "succeed" with a blank label.
    if (horz_res <= 0 || vert_res <= 0)
        return "GetDeviceCaps: the printer reports no printable area (" + std::to_string(horz_res) + " x "
               + std::to_string(vert_res) + ")";

    int started = 0;
    if (!spooler.start_doc_job(dc, DOC_NAME, &started, &error))
        return error;
    // Ended, or else aborted so no half document stays in the queue; declared
    // after the device context's guard, so aborted before the context goes.
    GiveBack document(spooler, dc, &Spooler::abort_doc);

    // Every page is drawn the same: one rectangle for all of them. A clipped
    // label goes as a bitmap of just the kept part, drawn at exactly its size:
    // GDI then has nothing to resample, and no source rectangle of a
    // top-down bitmap to get upside down.
    const FitRect r = fit_rect(horz_res, vert_res, image.width, image.height);
    Dib clip;
    const Dib& drawn = drawn_part(image, r, &clip);
    for (std::uint64_t page = 0; page < pages; ++page) {
        if (!spooler.start_page(dc, &error))
            return error;
        if (!spooler.stretch_dib_bits(dc, r.x, r.y, r.w, r.h, drawn, &error))
            return error;
        if (!spooler.end_page(dc, &error))
            return error;
    }

    if (!spooler.end_doc(dc, &error))
        return error;   // still aborted
    document.dismiss();
    *job = started;
    if (!context.now(&error))
        return error;
    return {};
}

// The whole sequence up to the closed printer handle. Answers the failure's
// description (empty on success); a failure that escapes as an exception has
// released everything by the time it leaves.
std::string print_sequence(const Dib& image, const PrintRequest& request, PrintOutcome* outcome)
{
    const nlohmann::ordered_json& printer_name = request.printer_name;
    const nlohmann::ordered_json& copies = request.copies;
    Spooler& spooler = current_spooler();
    std::string error;

    std::string target_printer;
    if (printer_name.is_string() && !printer_name.get<std::string>().empty()) {
        target_printer = printer_name.get<std::string>();
    } else if (printer_name.is_null() || printer_name.is_string()) {
        if (!spooler.get_default_printer(&target_printer, &error))
            return error;
    } else {
        return "the printer name is not text: " + json_value_text(printer_name);
    }

    printer_service_line("Отправка на принтер Windows: " + target_printer + ", копий: " + json_value_text(copies));
    // Checked before the spooler is asked for anything: a bad value must not
    // start a document only to abort it.
    std::uint64_t pages = 0;
    if (!page_count(copies, &pages))
        return "copies must be a whole number, not " + json_value_text(copies);

    PrinterHandle handle = 0;
    if (!spooler.open_printer(target_printer, &handle, &error))
        return error;
    GiveBack printer(spooler, handle, &Spooler::close_printer);

    // Told before the document: a label queued on a paused or offline
    // printer would otherwise wait there in silence.
    // A state that cannot be read (even for want of memory) changes nothing.
    try {
        PrinterState state;
        std::string state_error;
        if (spooler.get_printer_state(handle, &state, &state_error)) {
            const std::string problem = printer_state_text(state);
            if (!problem.empty()) {
                printer_service_line("Принтер " + target_printer + " сейчас не печатает: " + problem);
                outcome->not_ready = target_printer + ": " + problem;
            }
        }
    } catch (...) {
    }

    std::string why;
    int id = 0;
    try {
        why = print_document(spooler, target_printer, image, pages, &id);
    } catch (...) {
        why = current_exception_description();   // e.g. no memory for a page: the handle is still closed first
    }

    // A failed close is the failure to report when it is the last thing that
    // went wrong.
    if (!printer.now(&error))
        return error;
    if (why.empty()) {
        outcome->job.printer = target_printer;
        outcome->job.id = id;
    }
    return why;
}

} // namespace

FitRect fit_rect(int horz_res, int vert_res, int img_w, int img_h)
{
    FitRect r;
    if (img_w <= 0 || img_h <= 0 || horz_res <= 0 || vert_res <= 0)
        return r;
    if (near_size(img_w, horz_res) && near_size(img_h, vert_res)) {
        place_one_to_one(img_w, horz_res, &r.x, &r.w, &r.src_x, &r.src_w);
        place_one_to_one(img_h, vert_res, &r.y, &r.h, &r.src_y, &r.src_h);
        return r;
    }
    r.src_w = img_w;
    r.src_h = img_h;
    const double scale_w = static_cast<double>(horz_res) / static_cast<double>(img_w);
    const double scale_h = static_cast<double>(vert_res) / static_cast<double>(img_h);
    const double scale = scale_w < scale_h ? scale_w : scale_h;
    // The products are truncated, not rounded: the side that fixes the scale
    // can come out one pixel short.
    r.w = static_cast<int>(static_cast<double>(img_w) * scale);
    r.h = static_cast<int>(static_cast<double>(img_h) * scale);
    r.x = (horz_res - r.w) / 2;
    r.y = (vert_res - r.h) / 2;
    return r;
}

std::string printer_state_text(const PrinterState& state)
{
    static const struct {
        std::uint32_t bit;
        bool attribute;
        const char* text;
    } WORDS[] = {
        {PRINTER_STATE_PAUSED, false, "приостановлен"},
        {PRINTER_STATE_OFFLINE, false, "не в сети"},
        {PRINTER_ATTRIBUTE_OFFLINE, true, "работает автономно"},
        {PRINTER_STATE_NOT_AVAILABLE, false, "недоступен"},
        {PRINTER_STATE_ERROR, false, "ошибка"},
        {PRINTER_STATE_PAPER_OUT, false, "нет бумаги"},
        {PRINTER_STATE_PAPER_JAM, false, "замятие бумаги"},
        {PRINTER_STATE_DOOR_OPEN, false, "открыта крышка"},
    };
    std::string text;
    for (const auto& w : WORDS) {
        if (((w.attribute ? state.attributes : state.status) & w.bit) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += w.text;
    }
    return text;
}

JobOutcome job_outcome(const JobState& state, std::string* why)
{
    // Printed wins over everything else: the spooler removes a printed job
    // through "deleting" as well.
    if (!state.in_queue || (state.status & (JOB_STATE_PRINTED | JOB_STATE_COMPLETE)) != 0)
        return JobOutcome::done;
    static const struct {
        std::uint32_t bits;
        const char* text;
    } WORDS[] = {
        {JOB_STATE_DELETING | JOB_STATE_DELETED, "задание удалено из очереди"},
        {JOB_STATE_PAPER_OUT, "нет бумаги"},
        {JOB_STATE_OFFLINE, "принтер не в сети"},
        {JOB_STATE_USER_INTERVENTION, "принтер требует вмешательства (замятие, крышка)"},
        {JOB_STATE_BLOCKED, "задание заблокировано"},
        {JOB_STATE_ERROR, "ошибка печати"},
        {JOB_STATE_PAUSED, "задание приостановлено"},
    };
    std::string text;
    for (const auto& w : WORDS) {
        if ((state.status & w.bits) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += w.text;
    }
    if (text.empty())
        return JobOutcome::waiting;
    *why = text;
    return JobOutcome::failed;
}

PrintOutcome print_windows_dib(const Dib& image, const PrintRequest& request)
{
    PrintOutcome outcome;
    std::string why;
    try {
        why = print_sequence(image, request, &outcome);
        if (why.empty()) {
            outcome.sent = true;
            return outcome;
        }
    } catch (...) {
        why = current_exception_description();
    }
    // Only now, with the printer handle closed on every path.
    outcome.sent = failed(why);
    return outcome;
}

std::string spooler_default_printer()
{
    try {
        std::string name, error;
        if (current_spooler().get_default_printer(&name, &error))
            return name;
    } catch (const std::exception&) {
        // No default to offer: the dialog falls back to the first printer.
    }
    return {};
}

std::vector<std::string> spooler_printer_names()
{
    std::vector<std::string> names;
    try {
        std::string error;
        if (!current_spooler().enum_printers(&names, &error))
            printer_service_line("Ошибка получения принтеров Windows: " + error);
    } catch (const std::exception& e) {
        printer_service_line(std::string("Ошибка получения принтеров Windows: ") + e.what());
    }
    return names;
}
