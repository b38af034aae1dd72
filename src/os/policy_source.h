#pragma once
// Where an administrator provisions settings for every user of the machine:
// on Windows the policy key (read through the registry seam), on Linux a
// file. The file is taken only where nobody but root can have written it:
// whatever it holds is used in every user's agent, the token included. Qt-free.
#include "os/scoped_override.h"

#include <cstddef>
#include <string>

// The key under HKEY_LOCAL_MACHINE, where group policy and device management
// put machine settings, and its values.
constexpr char POLICY_KEY[] = "SOFTWARE\\Policies\\Zelvik\\Agent";
constexpr char POLICY_VALUE_TOKEN[] = "Token";           // REG_SZ
constexpr char POLICY_VALUE_PRINTER[] = "PrinterName";   // REG_SZ
constexpr char POLICY_VALUE_AUTOSTART[] = "Autostart";   // REG_DWORD

constexpr char POLICY_FILE_PATH[] = "/etc/zelvik-agent/policy.json";
// A token, a printer name and a flag: anything longer is not such a file.
constexpr std::size_t POLICY_FILE_MAX_BYTES = 64 * 1024;

// Where policy_file_path() looks instead of POLICY_FILE_PATH while a
// ScopedPolicyFileLocation holds one (tests: a file of their own).
struct PolicyFileLocation {
    std::string path;
};
using ScopedPolicyFileLocation = ScopedOverride<const PolicyFileLocation>;
std::string policy_file_path();

enum class PolicyFileStatus {
    missing,   // no such file (or folder): nothing provisioned, nothing to say
    read,      // *text holds the whole file
    refused,   // *why says why, as a clause for the record
};

// Reads the file at `path`. Refused: a folder or file not owned by root or
// writable by its group or others, a symbolic link or anything but a regular
// file at the path, a file longer than POLICY_FILE_MAX_BYTES, a read error.
// The file is checked on the descriptor it is read from, so what is checked
// is what is read. On Windows there is no such file: always missing.
PolicyFileStatus read_policy_file(const std::string& path, std::string* text, std::string* why);
