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

// QtKeychain-backed store: service "Zelvik Agent", key "api_token"; never the
// library's insecure plain-file fallback. Every call waits at most timeout_ms
// in a local event loop (a missing keyring may show an unlock prompt that
// nobody answers); past it the call counts as failed. Main thread only.
// Without an application object nothing could deliver the answer, so each
// call then fails at once with an error text instead of waiting.
class KeychainSecretStore : public SecretStore {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 120000;
    static const QString SERVICE_NAME;   // "Zelvik Agent"
    static const QString ENTRY_KEY;      // "api_token"
    explicit KeychainSecretStore(int timeout_ms = DEFAULT_TIMEOUT_MS);
    ReadStatus read_token(QString* token, QString* error) override;
    bool write_token(const QString& token, QString* error) override;
    // Deletes the entry; no entry is no failure.
    bool remove_token(QString* error);

private:
    int _timeout_ms;
};

