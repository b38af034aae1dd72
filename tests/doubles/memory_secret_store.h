#pragma once
// The token kept in memory, for tests, fuzzing, the bench and the soak, where
// no keyring is wanted.
#include "secret_store.h"

class MemorySecretStore : public SecretStore {
public:
    ReadStatus read_token(QString* token, QString*) override
    {
        if (!has_entry)
            return ReadStatus::not_found;
        *token = stored;
        return ReadStatus::found;
    }
    bool write_token(const QString& token, QString* error) override
    {
        if (refuse_writes) {
            *error = QStringLiteral("secret storage: the store is locked");
            return false;
        }
        stored = token;
        has_entry = true;
        return true;
    }
    QString stored;
    bool has_entry = false;
    bool refuse_writes = false;   // as a locked or broken store: reads still answer
};
