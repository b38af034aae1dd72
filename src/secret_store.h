#pragma once
// The API token lives in the user's secret storage (Secret Service on Linux,
// Credential Manager on Windows), never in config.json.
#include <QString>

class SecretStore {
public:
    enum class ReadStatus { found, not_found, failed };
    virtual ~SecretStore() = default;
    // found: *token holds the entry; not_found: no entry (no failure);
    // failed: *error describes the failure.
    virtual ReadStatus read_token(QString* token, QString* error) = 0;
    // Replaces the entry. Answers false with *error on failure.
    virtual bool write_token(const QString& token, QString* error) = 0;
};

// QtKeychain-backed store. Every call waits at most timeout_ms (a locked
// keyring may show an unlock prompt that nobody answers); past it the call
// counts as failed.
class KeychainSecretStore : public SecretStore {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 120000;
    explicit KeychainSecretStore(int timeout_ms = DEFAULT_TIMEOUT_MS);
    ReadStatus read_token(QString* token, QString* error) override;
    bool write_token(const QString& token, QString* error) override;

private:
    int _timeout_ms;
};

// In-memory store for fuzzing and benchmarks, where no keyring exists.
class MemorySecretStore : public SecretStore {
public:
    ReadStatus read_token(QString* token, QString* error) override;
    bool write_token(const QString& token, QString* error) override;
    QString stored;
    bool has_entry = false;
};
