#include "secret_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <memory>

const QString KeychainSecretStore::SERVICE_NAME = QStringLiteral("Zelvik Agent");
const QString KeychainSecretStore::ENTRY_KEY = QStringLiteral("api_token");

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

KeychainSecretStore::KeychainSecretStore(int timeout_ms) : _timeout_ms(timeout_ms) {}

SecretStore::ReadStatus KeychainSecretStore::read_token(QString* token, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return ReadStatus::failed;
    }
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(ENTRY_KEY);
    if (!run_job(*job, _timeout_ms)) {
        abandon(job);
        *error = timeout_error(_timeout_ms);
        return ReadStatus::failed;
    }
    switch (job->error()) {
    case QKeychain::NoError:
        *token = job->textData();
        return ReadStatus::found;
    case QKeychain::EntryNotFound:
        // Also what a locked gnome-keyring answers.
        return ReadStatus::not_found;
    default:
        *error = job_error(*job);
        return ReadStatus::failed;
    }
}

bool KeychainSecretStore::write_token(const QString& token, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return false;
    }
    auto job = std::make_unique<QKeychain::WritePasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(ENTRY_KEY);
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

bool KeychainSecretStore::remove_token(QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = no_application_error();
        return false;
    }
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(SERVICE_NAME);
    job->setAutoDelete(false);
    job->setKey(ENTRY_KEY);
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
