#include "tls_trust.h"

#include "os/platform.h"

#include <QFile>
#include <QSslCertificateExtension>
#include <QSslSocket>
#include <QVariant>

#include <algorithm>

namespace {

// The key identifier an extension carries (authority or subject key
// identifier) as lower-case hex; empty when absent. Backends give it as
// "D3:EE:…", as "d3ee…" or as the raw bytes.
QByteArray key_identifier(const QSslCertificate& cert, const QString& extension_name)
{
    for (const QSslCertificateExtension& e : cert.extensions()) {
        if (e.name() != extension_name)
            continue;
        QVariant v = e.value();
        if (v.typeId() == QMetaType::QVariantMap)
            v = v.toMap().value(QStringLiteral("keyid"));
        QByteArray id = v.toByteArray();
        const bool text = !id.isEmpty() && std::all_of(id.cbegin(), id.cend(), [](char c) {
            return c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        return text ? id.replace(':', QByteArray()).toLower() : id.toHex();
    }
    return {};
}

bool issued_by(const QSslCertificate& cert, const QSslCertificate& root)
{
    const QList<QByteArray> attributes = root.subjectInfoAttributes();
    if (attributes.isEmpty() || attributes != cert.issuerInfoAttributes())
        return false;
    for (const QByteArray& a : attributes)
        if (root.subjectInfo(a) != cert.issuerInfo(a))
            return false;
    const QByteArray authority = key_identifier(cert, QStringLiteral("authorityKeyIdentifier"));
    const QByteArray subject = key_identifier(root, QStringLiteral("subjectKeyIdentifier"));
    return authority.isEmpty() || subject.isEmpty() || authority == subject;
}

} // namespace

bool make_tls_configuration(const QString& roots_path, QSslConfiguration* out, FailureDetails* failure)
{
    QFile file(roots_path);
    if (!file.exists()) {
        *failure = failure_details(QStringLiteral("TrustedRootsError"),
                                   QStringLiteral("файл доверенных корневых сертификатов не найден: %1").arg(roots_path));
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = failure_details(QStringLiteral("TrustedRootsError"),
                                   QStringLiteral("файл доверенных корневых сертификатов не читается: %1: %2")
                                       .arg(roots_path, file.errorString()));
        return false;
    }
    const QList<QSslCertificate> roots = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (roots.isEmpty()) {
        *failure = failure_details(QStringLiteral("TrustedRootsError"),
                                   QStringLiteral("в файле доверенных корневых сертификатов нет сертификатов PEM: %1").arg(roots_path));
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(roots);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);   // the host name is checked with the chain
    *out = tls;
    return true;
}

void choose_tls_backend()
{
    const QString wanted = QString::fromStdString(shipped_tls_backend());
    if (QSslSocket::setActiveBackend(wanted))
        return;
    if (QSslSocket::activeBackend() != wanted)
        log_warning(QStringLiteral("Не удалось выбрать TLS-модуль %1; используется %2.")
                        .arg(wanted, QSslSocket::activeBackend()));
}

bool chain_ends_in_shipped_root(const QList<QSslCertificate>& chain, const QList<QSslCertificate>& roots)
{
    if (chain.isEmpty())
        return false;
    for (const QSslCertificate& root : roots) {
        if (root.isNull())
            continue;
        if (chain.contains(root) || issued_by(chain.last(), root))
            return true;
    }
    return false;
}
