// Registers a label printer in a Wine prefix the way an administrator would on
// Windows: Wine's PostScript driver (wineps.drv) with a generic 58x40 mm PPD,
// a printer on port LPT1:, made the default printer. A second printer goes on
// another port and leaves the default as it is.
//
// usage: zelvik-printer-setup.exe <printer name> <PPD file (Windows path)> [<port> not-default]
#include <windows.h>
#include <winspool.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t DRIVER_NAME[] = L"Zelvik Generic 58x40";
const wchar_t ENVIRONMENT[] = L"Windows x64";
const wchar_t PPD_NAME[] = L"zelvik-generic-58x40.ppd";

int fail(const char* step)
{
    std::fprintf(stderr, "printer setup: %s failed, error %lu\n", step, GetLastError());
    return 1;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 5 && std::string(argv[4]) == "not-default")) {
        std::fprintf(stderr, "usage: zelvik-printer-setup.exe <printer name> <PPD file> [<port> not-default]\n");
        return 2;
    }
    // The arguments as Windows passed them: argv holds them in the ANSI code
    // page, where a Cyrillic printer name is lost.
    int wide_count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (!wide || wide_count != argc)
        return fail("CommandLineToArgvW");
    std::wstring printer = wide[1];
    std::wstring ppd_source = wide[2];
    std::wstring port = argc == 5 ? std::wstring(wide[3]) : std::wstring(L"LPT1:");
    LocalFree(wide);

    // The driver's files live in the spooler's driver folder (spool\drivers\x64\3).
    wchar_t dir[MAX_PATH];
    DWORD needed = 0;
    if (!GetPrinterDriverDirectoryW(nullptr, const_cast<wchar_t*>(ENVIRONMENT), 1,
                                    reinterpret_cast<BYTE*>(dir), sizeof dir, &needed))
        return fail("GetPrinterDriverDirectoryW");
    CreateDirectoryW(dir, nullptr);   // usually there already
    std::wstring ppd_target = std::wstring(dir) + L"\\" + PPD_NAME;
    if (!CopyFileW(ppd_source.c_str(), ppd_target.c_str(), FALSE))
        return fail("copying the PPD");

    DRIVER_INFO_3W driver = {};
    driver.cVersion = 3;
    driver.pName = const_cast<wchar_t*>(DRIVER_NAME);
    driver.pEnvironment = const_cast<wchar_t*>(ENVIRONMENT);
    driver.pDriverPath = const_cast<wchar_t*>(L"wineps.drv");
    driver.pDataFile = const_cast<wchar_t*>(PPD_NAME);
    driver.pConfigFile = const_cast<wchar_t*>(L"wineps.drv");
    driver.pDefaultDataType = const_cast<wchar_t*>(L"RAW");
    // The second printer finds the driver there already.
    if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<BYTE*>(&driver), APD_COPY_NEW_FILES)
        && GetLastError() != ERROR_PRINTER_DRIVER_ALREADY_INSTALLED)
        return fail("AddPrinterDriverExW");

    PRINTER_INFO_2W info = {};
    info.pPrinterName = printer.data();
    info.pPortName = port.data();
    info.pDriverName = const_cast<wchar_t*>(DRIVER_NAME);
    info.pPrintProcessor = const_cast<wchar_t*>(L"WinPrint");
    info.pDatatype = const_cast<wchar_t*>(L"RAW");
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    HANDLE handle = AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    if (!handle)
        return fail("AddPrinterW");
    ClosePrinter(handle);

    if (argc == 3 && !SetDefaultPrinterW(printer.c_str()))
        return fail("SetDefaultPrinterW");
    return 0;
}
