#pragma once
// The API token lives in the user's secret storage (Secret Service on Linux,
// Credential Manager on Windows); config.json holds it only while the
// storage refuses it (or as an older version left it), until a write succeeds.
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

// The storage's entries by key, as the agent's own service sees them.
class SecretEntries {
public:
    virtual ~SecretEntries() = default;
    virtual SecretStore::ReadStatus read_entry(const QString& key, QString* secret, QString* error) = 0;
    virtual bool write_entry(const QString& key, const QString& secret, QString* error) = 0;
    // No entry is no failure.
    virtual bool remove_entry(const QString& key, QString* error) = 0;
};

// Reads the token from `key`. An entry found only under `old_key` (empty: none)
// is moved there: written under `key` first, removed from `old_key` only once
// that write succeeded. A step that fails leaves the entry where it was, and
// the token read is answered all the same; the next read tries again. An
// `old_key` entry beside a `key` entry is removed only when it holds the same
// token (a copy an interrupted move left); any other is not ours to touch.
SecretStore::ReadStatus read_token_moving(SecretEntries& entries, const QString& key, const QString& old_key,
                                          QString* token, QString* error);

// QtKeychain-backed store: service "Zelvik Agent", key ENTRY_KEY; never the
// library's insecure plain-file fallback. An entry's bytes are read as
// token_from_secret does (UTF-8, or the UTF-16LE of Windows' own tools);
// entries are written as UTF-8. Every call waits at most timeout_ms
// in a local event loop (a missing keyring may show an unlock prompt that
// nobody answers); past it the call counts as failed. Main thread only.
// Without an application object nothing could deliver the answer, so each
// call then fails at once with an error text instead of waiting.
class KeychainSecretStore : public SecretStore, public SecretEntries {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 120000;
    static const QString SERVICE_NAME;   // "Zelvik Agent"
    // Windows: "Zelvik Agent/api_token". The credential's target name is the
    // key alone there, and a bare "api_token" is any program's. Elsewhere
    // "api_token": the Secret Service entry also carries the service name.
    static const QString ENTRY_KEY;
    // Where earlier versions kept the token, moved to ENTRY_KEY on reading:
    // "api_token" on Windows, empty (nothing to move) elsewhere.
    static const QString OLD_ENTRY_KEY;
    // An old_key entry is taken only while something is at config_path, the
    // user's config.json (empty: never): earlier versions always wrote one
    // when they saved a token, so without it an "api_token" credential is
    // some other program's, neither taken nor moved nor removed.
    explicit KeychainSecretStore(int timeout_ms = DEFAULT_TIMEOUT_MS, QString key = ENTRY_KEY,
                                 QString old_key = OLD_ENTRY_KEY, QString config_path = QString());
    ReadStatus read_token(QString* token, QString* error) override;
    bool write_token(const QString& token, QString* error) override;
    // Deletes the entry; no entry is no failure.
    bool remove_token(QString* error);

    ReadStatus read_entry(const QString& key, QString* secret, QString* error) override;
    bool write_entry(const QString& key, const QString& secret, QString* error) override;
    bool remove_entry(const QString& key, QString* error) override;

private:
    int _timeout_ms;
    QString _key;
    QString _old_key;
    QString _config_path;
};
