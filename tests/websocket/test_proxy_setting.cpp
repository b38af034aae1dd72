// Which proxy the agent takes on Linux and how records show it: the
// environment's https_proxy / all_proxy / no_proxy as curl reads them, a
// proxy address with a login (the password never shown), the proxy's answer
// to CONNECT as a record quotes it. The link through a real proxy:
// test_websocket_proxy.
#include "os/proxy.h"

#include <QTest>

#include <initializer_list>
#include <utility>

namespace {

const char* const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                       "no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY"};

// The proxy variables as given for one test (the rest unset); the old ones come back after.
class ProxyEnvironment {
public:
    ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const char* name : PROXY_VARIABLES) {
            _saved << std::make_pair(name, qgetenv(name));
            _was_set << qEnvironmentVariableIsSet(name);
            qunsetenv(name);
        }
        for (const auto& v : values)
            qputenv(v.first, v.second);
    }
    ~ProxyEnvironment()
    {
        for (int i = 0; i < _saved.size(); ++i) {
            if (_was_set.at(i))
                qputenv(_saved.at(i).first, _saved.at(i).second);
            else
                qunsetenv(_saved.at(i).first);
        }
    }

private:
    QList<std::pair<const char*, QByteArray>> _saved;
    QList<bool> _was_set;
};

} // namespace

class TestProxySetting : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void address_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("name_lookup_by_proxy");

        const int http = QNetworkProxy::HttpProxy;
        const int socks = QNetworkProxy::Socks5Proxy;
        QTest::newRow("http with port") << "http://proxy.corp:3128" << http << "proxy.corp" << 3128 << "" << ""
                                        << "http://proxy.corp:3128" << true;
        QTest::newRow("trailing slash, upper-case scheme") << "HTTP://proxy.corp:3128/" << http << "proxy.corp" << 3128
                                                           << "" << "" << "http://proxy.corp:3128" << true;
        QTest::newRow("no port: 80") << "http://proxy.corp" << http << "proxy.corp" << 80 << "" << ""
                                     << "http://proxy.corp:80" << true;
        QTest::newRow("bare host:port is HTTP") << "10.0.0.5:8080" << http << "10.0.0.5" << 8080 << "" << ""
                                                << "http://10.0.0.5:8080" << true;
        QTest::newRow("white space around") << "  http://p:1  " << http << "p" << 1 << "" << "" << "http://p:1" << true;
        QTest::newRow("login, password masked") << "http://svc:s3cr%40t@proxy.corp:3128" << http << "proxy.corp" << 3128
                                                << "svc" << "s3cr@t" << "http://svc:***@proxy.corp:3128" << true;
        QTest::newRow("user only") << "http://svc@proxy.corp:3128" << http << "proxy.corp" << 3128 << "svc" << ""
                                   << "http://svc@proxy.corp:3128" << true;
        QTest::newRow("IPv6") << "http://[fd00::5]:3128" << http << "fd00::5" << 3128 << "" << ""
                              << "http://[fd00::5]:3128" << true;
        QTest::newRow("socks5: the agent resolves") << "socks5://gw:1081" << socks << "gw" << 1081 << "" << ""
                                                    << "socks5://gw:1081" << false;
        QTest::newRow("socks5h: the proxy resolves, 1080") << "socks5h://gw" << socks << "gw" << 1080 << "" << ""
                                                           << "socks5h://gw:1080" << true;
    }

    void address()
    {
        QFETCH(QString, url);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, shown);
        QFETCH(bool, name_lookup_by_proxy);

        const ProxyChoice c = proxy_from_url(url, QStringLiteral("https_proxy"));
        QCOMPARE(c.error, QString());
        QCOMPARE(int(c.proxy.type()), type);
        QCOMPARE(c.proxy.hostName(), host);
        QCOMPARE(int(c.proxy.port()), port);
        QCOMPARE(c.proxy.user(), user);
        QCOMPARE(c.proxy.password(), password);
        QCOMPARE(c.shown, shown);
        QCOMPARE(bool(c.proxy.capabilities() & QNetworkProxy::HostNameLookupCapability), name_lookup_by_proxy);
        QVERIFY(c.proxy.capabilities() & QNetworkProxy::TunnelingCapability);
    }

    void unusable_address_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");

        QTest::newRow("TLS proxy") << "https://u:pw@proxy.corp:443"
                                   << "прокси https://u:***@proxy.corp:443 из all_proxy не поддерживается: "
                                      "годятся http://, socks5:// и socks5h://";
        QTest::newRow("socks4") << "socks4://gw:1080"
                                << "прокси socks4://gw:1080 из all_proxy не поддерживается: годятся http://, socks5:// и socks5h://";
        QTest::newRow("no host") << "http://:3128" << "адрес прокси в all_proxy не разобран: http://:3128";
        QTest::newRow("bad port, password masked") << "http://u:p@ss@proxy:99999"
                                                   << "адрес прокси в all_proxy не разобран: http://u:***@proxy:99999";
    }

    void unusable_address()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        const ProxyChoice c = proxy_from_url(url, QStringLiteral("all_proxy"));
        QCOMPARE(c.error, error);
        QCOMPARE(c.proxy.type(), QNetworkProxy::NoProxy);
    }

    void no_proxy_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("matches");

        QTest::newRow("empty") << "" << "agent.zelvik.example" << 443 << false;
        QTest::newRow("star") << "*" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("the host") << "agent.zelvik.example" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("its domain") << "zelvik.example" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("leading dot") << ".zelvik.example" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("leading dot, the domain itself") << ".zelvik.example" << "zelvik.example" << 443 << true;
        QTest::newRow("star dot") << "*.zelvik.example" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("not a suffix of a label") << "velik.example" << "agent.zelvik.example" << 443 << false;
        QTest::newRow("another host") << "intranet.corp" << "agent.zelvik.example" << 443 << false;
        QTest::newRow("list with spaces") << "intranet.corp, .zelvik.example ,localhost" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("list split by spaces") << "intranet.corp localhost" << "localhost" << 443 << true;
        QTest::newRow("letter case and final dot") << "Zelvik.Example." << "AGENT.zelvik.example" << 443 << true;
        QTest::newRow("port that fits") << "agent.zelvik.example:443" << "agent.zelvik.example" << 443 << true;
        QTest::newRow("port that does not") << "agent.zelvik.example:8443" << "agent.zelvik.example" << 443 << false;
        QTest::newRow("address") << "192.0.2.7" << "192.0.2.7" << 443 << true;
        QTest::newRow("other address") << "192.0.2.8" << "192.0.2.7" << 443 << false;
        QTest::newRow("network") << "192.0.2.0/24" << "192.0.2.7" << 443 << true;
        QTest::newRow("other network") << "198.51.100.0/24" << "192.0.2.7" << 443 << false;
        QTest::newRow("a name is not resolved") << "127.0.0.1" << "localhost" << 443 << false;
        QTest::newRow("IPv6 in brackets with port") << "[2001:db8::1]:443" << "[2001:db8::1]" << 443 << true;
        QTest::newRow("IPv6 bare") << "2001:db8::1" << "2001:db8::1" << 443 << true;
    }

    void no_proxy()
    {
        QFETCH(QString, list);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, matches);
        QCOMPARE(no_proxy_matches(list, host, static_cast<quint16>(port)), matches);
    }

    // Which variable wins, as curl reads them for an https:// address.
    void environment_data()
    {
        QTest::addColumn<QByteArrayList>("settings");   // name=value pairs
        QTest::addColumn<QString>("shown");             // empty: straight to the server

        QTest::newRow("nothing set") << QByteArrayList{} << "";
        QTest::newRow("https_proxy") << QByteArrayList{"https_proxy=http://a:1"} << "http://a:1";
        QTest::newRow("HTTPS_PROXY") << QByteArrayList{"HTTPS_PROXY=http://b:2"} << "http://b:2";
        QTest::newRow("lower case first") << QByteArrayList{"https_proxy=http://a:1", "HTTPS_PROXY=http://b:2"} << "http://a:1";
        QTest::newRow("all_proxy") << QByteArrayList{"all_proxy=socks5h://c:3"} << "socks5h://c:3";
        QTest::newRow("ALL_PROXY") << QByteArrayList{"ALL_PROXY=http://d:4"} << "http://d:4";
        QTest::newRow("https_proxy before all_proxy") << QByteArrayList{"all_proxy=http://c:3", "https_proxy=http://a:1"} << "http://a:1";
        QTest::newRow("empty https_proxy: all_proxy") << QByteArrayList{"https_proxy=", "all_proxy=http://c:3"} << "http://c:3";
        QTest::newRow("http_proxy is for plain HTTP") << QByteArrayList{"http_proxy=http://e:5"} << "";
        QTest::newRow("no_proxy names the host") << QByteArrayList{"https_proxy=http://a:1", "no_proxy=.zelvik.example"} << "";
        QTest::newRow("NO_PROXY names the host") << QByteArrayList{"https_proxy=http://a:1", "NO_PROXY=agent.zelvik.example"} << "";
        QTest::newRow("no_proxy names others") << QByteArrayList{"https_proxy=http://a:1", "no_proxy=localhost,.corp"} << "http://a:1";
    }

    void environment()
    {
        QFETCH(QByteArrayList, settings);
        QFETCH(QString, shown);
        const ProxyEnvironment env({});
        for (const QByteArray& s : settings) {
            const qsizetype eq = s.indexOf('=');
            qputenv(s.left(eq).constData(), s.mid(eq + 1));
        }
        const ProxyChoice c = system_proxy_for(QStringLiteral("agent.zelvik.example"), 443);
        QCOMPARE(c.error, QString());
        QCOMPARE(c.shown, shown);
        QCOMPARE(c.proxy.type(), shown.isEmpty() ? QNetworkProxy::NoProxy : c.proxy.type());
    }

    void unusable_environment()
    {
        const ProxyEnvironment env({{"https_proxy", "ftp://files:21"}});
        const ProxyChoice c = system_proxy_for(QStringLiteral("agent.zelvik.example"), 443);
        QCOMPARE(c.error, QStringLiteral("прокси ftp://files:21 из https_proxy не поддерживается: "
                                         "годятся http://, socks5:// и socks5h://"));
    }

    void answer_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("status_line");
        QTest::addColumn<QStringList>("schemes");

        QTest::newRow("200") << QByteArray("HTTP/1.1 200 Connection established\r\n\r\n") << 200
                             << "HTTP/1.1 200 Connection established" << QStringList();
        QTest::newRow("403 with a body") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope") << 403
                                         << "HTTP/1.1 403 Forbidden" << QStringList();
        QTest::newRow("407, schemes once each")
            << QByteArray("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                          "proxy-authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
                          "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
            << 407 << "HTTP/1.0 407 Proxy Authentication Required" << QStringList({"Negotiate", "NTLM", "Basic"});
        QTest::newRow("head not complete yet") << QByteArray("HTTP/1.1 502 Bad Gateway\r\nVia: x") << 502
                                               << "HTTP/1.1 502 Bad Gateway" << QStringList();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n") << 0 << "" << QStringList();
        QTest::newRow("long status line cut") << (QByteArray("HTTP/1.1 403 ") + QByteArray(500, 'x') + "\r\n\r\n") << 403
                                              << (QStringLiteral("HTTP/1.1 403 ") + QString(187, QLatin1Char('x')))
                                              << QStringList();
    }

    void answer()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, code);
        QFETCH(QString, status_line);
        QFETCH(QStringList, schemes);
        const ProxyAnswer a = read_proxy_answer(head);
        QCOMPARE(a.code, code);
        QCOMPARE(a.status_line, status_line);
        QCOMPARE(a.auth_schemes, schemes);
    }
};

QTEST_GUILESS_MAIN(TestProxySetting)
#include "test_proxy_setting.moc"
