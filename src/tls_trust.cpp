/*
 * Reads certificates at the byte level and decides which roots a TLS connection may rest on. A
 * small DER reader walks a certificate down to its public key, and the path check compares that
 * key with those of the given roots. The configuration builder loads these roots from a PEM file
 * afresh on each call and reports failures through its out parameter. Backend selection stands
 * apart and changes process-wide Qt state.
 */
#include "tls_trust.h"

#include "os/platform.h"

#include <QFile>
#include <QSslSocket>


namespace {

// One DER element at `pos`: its tag, where its content starts and how long
// it is. False when the bytes do not hold a whole element (outside input:
// every length is checked against what is there).
struct DerElement {
    unsigned char tag = 0;
    qsizetype content = 0;
    qsizetype length = 0;
    qsizetype end() const { return content + length; }
};

bool read_der(const QByteArray& der, qsizetype pos, qsizetype limit, DerElement* e)
{
    if (pos < 0 || pos + 2 > limit)
        return false;
    e->tag = static_cast<unsigned char>(der.at(pos));
    const unsigned char first = static_cast<unsigned char>(der.at(pos + 1));
    qsizetype at = pos + 2;
    qsizetype length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        // Long form: the low seven bits count the length bytes that follow, so 82 01 0A gives
        // count 2 and length 266. A count of 0 is the indefinite form, which DER forbids.
        const int count = first & 0x7f;
        if (count == 0 || count > 4 || at + count > limit)
            return false;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(der.at(at++));
    }
    // Compared by subtraction, since adding a huge length to the position could overflow.
    if (length > limit - at)
        return false;
    e->content = at;
    e->length = length;
    return true;
}

} // namespace

QByteArray subject_public_key_info(const QByteArray& der)
{
    constexpr unsigned char SEQUENCE = 0x30;
    constexpr unsigned char VERSION = 0xa0;   // [0] EXPLICIT, absent in version 1
    DerElement cert, tbs, e;
    if (!read_der(der, 0, der.size(), &cert) || cert.tag != SEQUENCE
        || !read_der(der, cert.content, cert.end(), &tbs) || tbs.tag != SEQUENCE)
        return {};
    qsizetype pos = tbs.content;
    if (!read_der(der, pos, tbs.end(), &e))
        return {};
    // Without a version, this element is already the serial number: pos stays put and the loop
    // reads it again as the first of its five.
    if (e.tag == VERSION)
        pos = e.end();
    // serialNumber, signature, issuer, validity, subject, then the key.
    for (int skip = 0; skip < 5; ++skip) {
        if (!read_der(der, pos, tbs.end(), &e))
            return {};
        pos = e.end();
    }
    if (!read_der(der, pos, tbs.end(), &e) || e.tag != SEQUENCE)
        return {};
    // Cut from the tag, not from the content: with pos 200, a 4-byte header and length 290, the
    // result is 294 bytes.
    return der.mid(pos, e.end() - pos);
}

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
    // Built in a local, so *out stays untouched on every failure.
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
    // A refused switch is worth a warning only if a different backend is active.
    if (QSslSocket::activeBackend() != wanted)
        log_warning(QStringLiteral("Не удалось выбрать TLS-модуль %1; используется %2.")
                        .arg(wanted, QSslSocket::activeBackend()));
}

bool path_ends_in_shipped_key(const QList<QSslCertificate>& verified_path, const QList<QSslCertificate>& roots)
{
    if (verified_path.isEmpty())
        return false;
    const QByteArray key = subject_public_key_info(verified_path.last().toDer());
    // An unreadable root also yields an empty key, so without this check two failed reads would
    // count as a match.
    if (key.isEmpty())
        return false;
    for (const QSslCertificate& root : roots)
        if (!root.isNull() && subject_public_key_info(root.toDer()) == key)
            return true;
    return false;
}
