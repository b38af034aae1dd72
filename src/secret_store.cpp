#include "secret_store.h"

#include "token_check.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <memory>
#include <utility>

const QString KeychainSecretStore::SERVICE_NAME = QStringLiteral("Zelvik Agent");
#ifdef Q_OS_WIN
const QString KeychainSecretStore::ENTRY_KEY = QStringLiteral("Zelvik Agent/api_token");
const QString KeychainSecretStore::OLD_ENTRY_KEY = QStringLiteral("api_token");
#else
const QString KeychainSecretStore::ENTRY_KEY = QStringLiteral("api_token");
const QString KeychainSecretStore::OLD_ENTRY_KEY;
#endif

namespace {

QString no_application_error()
{
    return QStringLiteral("secret storage: no application object exists, so its answer cannot be awaited");
}

QString timeout_error(int timeout_ms)
{
    return QStringLiteral("secret storage: no answer within %1 s (a password prompt may be waiting)")
        .arg(timeout_ms / 1000.0);
}

QString job_error(const QKeychain::Job& job)
{
    return QStringLiteral("secret storage: %1").arg(job.errorString());
}

// The jobs answer asynchronously (over D-Bus on Linux). Waits for `job` in a
// local event loop at most timeout_ms; answers false when it did not finish.
// User input is held back meanwhile so no menu or dialog re-enters the caller.
bool run_job(QKeychain::Job& job, int timeout_ms)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job.start();
    timer.start(timeout_ms);
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

// A job that did not finish stays alive and deletes itself once it does:
// the library runs its jobs one after another, and pulling the running one
// away from under its queue risks holding back every later job.
template <class JobT>
void abandon(std::unique_ptr<JobT>& job)
{
    job->setAutoDelete(true);
    job.release();
}

} // namespace

SecretStore::ReadStatus read_token_moving(SecretEntries& entries, const QString& key, const QString& old_key,
                                          QString* token, QString* error)
{
    QString found;
    const SecretStore::ReadStatus status = entries.read_entry(key, &found, error);
    if (status == SecretStore::ReadStatus::failed || old_key.isEmpty() || old_key == key) {
        if (status == SecretStore::ReadStatus::found)
            *token = found;
        return status;
    }
    QString old_token, ignored;
    if (status == SecretStore::ReadStatus::found) {
        *token = found;
        if (entries.read_entry(old_key, &old_token, &ignored) == SecretStore::ReadStatus::found && old_token == found)
            entries.remove_entry(old_key, &ignored);
        return status;
    }
    const SecretStore::ReadStatus old_status = entries.read_entry(old_key, &old_token, error);
    if (old_status != SecretStore::ReadStatus::found)
        return old_status;
    *token = old_token;
    // Failures of the move are no failure of the read: the token is at hand
    // and still in its old home.
    if (entries.write_entry(key, old_token, &ignored))
        entries.remove_entry(old_key, &ignored);
    return SecretStore::ReadStatus::found;
}

KeychainSecretStore::KeychainSecretStore(int timeout_ms, QString key, QString old_key, QString config_path)
    : _timeout_ms(timeout_ms), _key(std::move(key)), _old_key(std::move(old_key)), _config_path(std::move(config_path))
{
}

SecretStore::ReadStatus KeychainSecretStore::read_token(QString* token, QString* error)
{
    const QFileInfo config(_config_path);
    const bool config_exists = !_config_path.isEmpty() && (config.exists() || config.isSymLink());
    return read_token_moving(*this, _key, config_exists ? _old_key : QString(), token, error);
}

bool KeychainSecretStore::write_token(const QString& token, QString* error)
{
    return write_entry(_key, token, error);
}

bool KeychainSecretStore::remove_token(QString* error)
{
    return remove_entry(_key, error);
}

SecretStore::ReadStatus KeychainSecretStore::read_entry(const QString& key, QString* token, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return ReadStatus::failed;
    }
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(key);
    if (!run_job(*job, _timeout_ms)) {
        abandon(job);
        *error = timeout_error(_timeout_ms);
        return ReadStatus::failed;
    }
    switch (job->error()) {
    case QKeychain::NoError:
        // The bytes, not the library's UTF-8 reading of them: an entry
        // Windows' own tools wrote holds UTF-16LE text.
        *token = token_from_secret(job->binaryData());
        return ReadStatus::found;
    case QKeychain::EntryNotFound:
        // Also what a locked gnome-keyring answers.
        return ReadStatus::not_found;
    default:
        *error = job_error(*job);
        return ReadStatus::failed;
    }
}

bool KeychainSecretStore::write_entry(const QString& key, const QString& token, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return false;
    }
    auto job = std::make_unique<QKeychain::WritePasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(key);
    job->setTextData(token);
    if (!run_job(*job, _timeout_ms)) {
        abandon(job);
        *error = timeout_error(_timeout_ms);
        return false;
    }
    if (job->error() != QKeychain::NoError) {
        *error = job_error(*job);
        return false;
    }
    return true;
}

bool KeychainSecretStore::remove_entry(const QString& key, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return false;
    }
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(key);
    if (!run_job(*job, _timeout_ms)) {
        abandon(job);
        *error = timeout_error(_timeout_ms);
        return false;
    }
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        *error = job_error(*job);
        return false;
    }
    return true;
}
