// The shipped-roots rule on the chain a server presents, independent of what
// a TLS backend did with the configured CA list.
#include "tls_trust.h"
#include "websocket_client.h"

#include <QFile>
#include <QTest>

namespace {

const QString CERTS = QStringLiteral(ZELVIK_TEST_CERTS);

QList<QSslCertificate> certs(const QStringList& names)
{
    QList<QSslCertificate> out;
    for (const QString& name : names) {
        QFile f(CERTS + QLatin1Char('/') + name + QStringLiteral(".pem"));
        if (f.open(QIODevice::ReadOnly))
            out += QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    }
    return out;
}

} // namespace

class TestTlsRoots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chain_data()
    {
        QTest::addColumn<QStringList>("chain");   // as presented, leaf first
        QTest::addColumn<QStringList>("roots");   // the shipped roots
        QTest::addColumn<bool>("accepted");

        const QStringList shipped{"other-ca", "ca"};
        QTest::newRow("leaf alone, issued by a shipped root") << QStringList{"server"} << shipped << true;
        QTest::newRow("leaf and the shipped root") << QStringList{"server", "ca"} << shipped << true;
        QTest::newRow("root as the only shipped one") << QStringList{"server"} << QStringList{"ca"} << true;
        QTest::newRow("leaf of a root not shipped") << QStringList{"foreign"} << QStringList{"ca"} << false;
        QTest::newRow("foreign leaf and its root") << QStringList{"foreign", "other-ca"} << QStringList{"ca"} << false;
        // Same name as the shipped root, another key: the key identifiers differ.
        QTest::newRow("impostor leaf") << QStringList{"impostor"} << QStringList{"ca"} << false;
        QTest::newRow("impostor leaf and its root") << QStringList{"impostor", "impostor-ca"} << QStringList{"ca"} << false;
        QTest::newRow("empty chain") << QStringList{} << shipped << false;
        QTest::newRow("no roots") << QStringList{"server", "ca"} << QStringList{} << false;
    }

    void chain()
    {
        QFETCH(QStringList, chain);
        QFETCH(QStringList, roots);
        QFETCH(bool, accepted);
        const QList<QSslCertificate> presented = certs(chain);
        QCOMPARE(presented.size(), chain.size());
        QCOMPARE(chain_ends_in_shipped_root(presented, certs(roots)), accepted);
    }
};

QTEST_GUILESS_MAIN(TestTlsRoots)
#include "test_tls_roots.moc"
