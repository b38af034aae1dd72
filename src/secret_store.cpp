#include "secret_store.h"
// STUB: replaced by the configuration work.
KeychainSecretStore::KeychainSecretStore(int timeout_ms) : _timeout_ms(timeout_ms) {}
SecretStore::ReadStatus KeychainSecretStore::read_token(QString*, QString*) { return ReadStatus::not_found; }
bool KeychainSecretStore::write_token(const QString&, QString*) { return false; }
SecretStore::ReadStatus MemorySecretStore::read_token(QString* token, QString*)
{
    if (!has_entry) return ReadStatus::not_found;
    *token = stored; return ReadStatus::found;
}
bool MemorySecretStore::write_token(const QString& token, QString*) { stored = token; has_entry = true; return true; }
