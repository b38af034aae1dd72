// The fair memory floor: only what the agent cannot do without. The tray icon
// with its menu (as bench-bare-tray), one read of the token through QtKeychain
// from the same secret-storage entry, and one wss:// QWebSocket connection to
// the bench's label server trusting the same root certificates as the bench
// agents (the shipped roots plus the bench CA). Then it sits idle. All of it
// on the main thread: no connection thread, no log, no configuration file.
//   bench-tls-floor   (address and roots are built in, like the bench agents')
#include "floor_tray.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <qt6keychain/keychain.h>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMenu menu;
    QSystemTrayIcon tray;
    bench::show_floor_tray(app, menu, tray, QStringLiteral("TLS floor"));

    QWebSocket socket;
    auto* read = new QKeychain::ReadPasswordJob(QStringLiteral("Zelvik Agent"));
    read->setKey(QStringLiteral("api_token"));
    QObject::connect(read, &QKeychain::Job::finished, &app, [&socket](QKeychain::Job* job) {
        const QString token = static_cast<QKeychain::ReadPasswordJob*>(job)->textData();
        if (job->error() != QKeychain::NoError)
            std::fprintf(stderr, "bench-tls-floor: secret storage: %s\n", qPrintable(job->errorString()));
        QFile roots(QStringLiteral(BENCH_ROOTS));
        if (!roots.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench-tls-floor: cannot read %s\n", BENCH_ROOTS);
            return;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(roots.readAll(), QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(tls);
        QUrl url(QStringLiteral("wss://localhost:%1/ws/agent").arg(BENCH_PORT));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("token"), token);
        query.addQueryItem(QStringLiteral("version"), QStringLiteral(BENCH_VERSION));
        url.setQuery(query);
        socket.open(url);
    });
    QObject::connect(&socket, &QWebSocket::sslErrors, &app, [](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            std::fprintf(stderr, "bench-tls-floor: TLS: %s\n", qPrintable(e.errorString()));
    });
    read->start();
    return app.exec();
}
