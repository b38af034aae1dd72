// The controller's print-request handler: what it takes from a request, its
// log lines and its failure notice, over the simulated Windows spooler and
// the Linux preview.
#include "agent.h"
#include "agent_fixture.h"
#include "agent_test_access.h"
#include "app_constants.h"
#include "os/desktop.h"
#include "os/platform.h"
#include "printer_service.h"
#include "scratch_desktop.h"
#include "secret_store.h"
#include "spooler_sim.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QDir>
#include <QtTest>

#include <optional>

using namespace print_test;

namespace {

const QString RECEIPT = QStringLiteral("[INFO] Получено задание на печать. Копий: %1, Принтер: %2");
const QString SUCCESS = QStringLiteral("[INFO] Печать успешно выполнена.");
const QString FAILED = QStringLiteral("[ERROR] Ошибка при печати этикетки.");

} // namespace

class TestPrintHandler : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentFixture> _fx;
    SimSpooler* _sim = nullptr;
    std::optional<ScopedSpooler> _spooler;
    std::optional<ScopedOsName> _os;
    std::unique_ptr<ZelvikAgent> _agent;
    int _start_messages = 0;

    QStringList new_messages() const { return _fx->log.messages().mid(_start_messages); }

private Q_SLOTS:
    void init()
    {
        _fx = std::make_unique<AgentFixture>();
        _sim = new SimSpooler;
        _sim->printers = {"P", "Cfg", "Default"};
        _sim->default_printer = "Default";
        _spooler.emplace(_sim);
        _os.emplace("Windows");

        _agent = _fx->make_agent();   // no token: no connection thread
        QVERIFY(!_agent->ws_thread);
        _fx->notices.clear();   // the "no token" notice of start-up
        _start_messages = static_cast<int>(_fx->log.messages().size());
    }

    void cleanup()
    {
        _agent.reset();
        _os.reset();
        _spooler.reset();
        delete _sim;
        _fx.reset();
    }

    void request_data()
    {
        QTest::addColumn<QString>("request");       // JSON; IMG stands for a PNG label's Base64
        QTest::addColumn<QString>("configured");    // printer_name of the held configuration
        QTest::addColumn<QString>("receipt");       // "{copies}|{printer}"
        QTest::addColumn<QString>("opened");        // the printer the spooler opened; empty: none (a bad
                                                    // copies value is refused before the spooler is asked)
        QTest::addColumn<int>("pages");             // -1: the print fails
        QTest::newRow("all members") << R"({"sticker_base64":IMG,"copies":2,"printer_name":"P"})" << "Cfg" << "2|P" << "P" << 2;
        QTest::newRow("no copies: 1") << R"({"sticker_base64":IMG,"printer_name":"P"})" << "Cfg" << "1|P" << "P" << 1;
        QTest::newRow("no printer: configured") << R"({"sticker_base64":IMG,"copies":1})" << "Cfg" << "1|Cfg" << "Cfg" << 1;
        QTest::newRow("null printer: configured") << R"({"sticker_base64":IMG,"printer_name":null})" << "Cfg" << "1|Cfg" << "Cfg" << 1;
        QTest::newRow("empty printer: configured") << R"({"sticker_base64":IMG,"printer_name":""})" << "Cfg" << "1|Cfg" << "Cfg" << 1;
        QTest::newRow("nothing named: default") << R"({"sticker_base64":IMG})" << "" << "1|" << "Default" << 1;
        QTest::newRow("blank printer is a name") << R"({"sticker_base64":IMG,"printer_name":"  "})" << "Cfg" << "1|  " << "  " << -1;
        QTest::newRow("copies 0: document without page") << R"({"sticker_base64":IMG,"copies":0})" << "Cfg" << "0|Cfg" << "Cfg" << 0;
        QTest::newRow("copies 2.5") << R"({"sticker_base64":IMG,"copies":2.5})" << "Cfg" << "2.5|Cfg" << "" << -1;
        QTest::newRow("copies 2.0") << R"({"sticker_base64":IMG,"copies":2.0})" << "Cfg" << "2.0|Cfg" << "" << -1;
        QTest::newRow("copies null") << R"({"sticker_base64":IMG,"copies":null})" << "Cfg" << "null|Cfg" << "" << -1;
        QTest::newRow("copies text") << R"({"sticker_base64":IMG,"copies":"2"})" << "Cfg" << "2|Cfg" << "" << -1;
        QTest::newRow("bad Base64") << R"({"sticker_base64":"TQ=","copies":1})" << "Cfg" << "1|Cfg" << "" << -1;
        QTest::newRow("image not text") << R"({"sticker_base64":5})" << "Cfg" << "1|Cfg" << "" << -1;
        // Names from the server never start a line of their own (log or
        // console); no such printer exists, so the print fails.
        QTest::newRow("line breaks in the printer name")
            << R"({"sticker_base64":IMG,"printer_name":"P\r\n2020-01-01 00:00:00,000 [INFO] x"})" << "Cfg"
            << "1|P\\r\\n2020-01-01 00:00:00,000 [INFO] x" << "P\r\n2020-01-01 00:00:00,000 [INFO] x" << -1;
        QTest::newRow("control characters in copies")
            << R"({"sticker_base64":IMG,"copies":"1\n2\u001b"})" << "Cfg" << "1\\n2\\u001b|Cfg" << "" << -1;
    }

    void request()
    {
        QFETCH(QString, request);
        QFETCH(QString, configured);
        QFETCH(QString, receipt);
        QFETCH(QString, opened);
        QFETCH(int, pages);
        const QString img = QLatin1Char('"') + QString::fromStdString(b64(encode(quadrants(58, 40), "PNG"))) + QLatin1Char('"');
        _agent->config["printer_name"] = configured.toStdString();
        const Json before = _agent->config;
        ConsoleCapture console;

        AgentTestAccess::on_print_request(*_agent, Json::parse(QString(request).replace("IMG", img).toStdString()));

        const QStringList parts = receipt.split(QLatin1Char('|'));
        QStringList expected{RECEIPT.arg(parts.at(0), parts.at(1))};
        expected << (pages >= 0 ? SUCCESS : FAILED);
        QCOMPARE(new_messages(), expected);
        if (pages >= 0) {
            QVERIFY(_fx->notices.isEmpty());
        } else {
            QCOMPARE(_fx->notices.size(), 1);
            QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Ошибка печати"));
            QCOMPARE(_fx->notices.at(0).text, QStringLiteral("Не удалось отправить этикетку на принтер."));
            QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Critical);
            QCOMPARE(_fx->notices.at(0).msecs, 3000);
        }
        const SpoolerCall* open = _sim->find("open_printer");
        QCOMPARE(open ? QString::fromStdString(open->args.at(0)) : QString(), opened);
        if (pages >= 0) {
            int drawn = 0;
            while (_sim->find("stretch_dib_bits", drawn + 1))
                ++drawn;
            QCOMPARE(drawn, pages);
        }
        QVERIFY(!console.lines().isEmpty());
        for (const QString& line : console.lines())
            QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')), qPrintable(line));
        QCOMPARE(_agent->config, before);   // a request never changes the configuration
    }

    // A paused printer: the label still goes to the spooler (the success
    // record stays), and the packer is told at once which printer and why,
    // before the outcome; a failure that follows keeps its own notice.
    void printer_not_ready()
    {
        _sim->state = PrinterState{PRINTER_STATE_PAUSED, 0};
        _agent->config["printer_name"] = "Cfg";
        const QString img = QString::fromStdString(b64(encode(quadrants(58, 40), "PNG")));
        ConsoleCapture console;
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", img.toStdString()}, {"copies", 1}});
        QCOMPARE(new_messages(), (QStringList{RECEIPT.arg("1", "Cfg"),
                                              QStringLiteral("[WARNING] Принтер сейчас не печатает, этикетка ждёт в очереди: Cfg: приостановлен"),
                                              SUCCESS}));
        QVERIFY(_sim->find("end_doc"));
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Принтер не печатает"));
        QCOMPARE(_fx->notices.at(0).text, QStringLiteral("Cfg: приостановлен. Этикетка напечатается, когда принтер будет готов."));
        QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Warning);

        _fx->notices.clear();
        _start_messages = static_cast<int>(_fx->log.messages().size());
        _sim->fail("start_doc", "(5) injected", 0);
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", img.toStdString()}, {"copies", 1}});
        QCOMPARE(new_messages().last(), FAILED);
        QCOMPARE(_fx->notices.size(), 2);
        QCOMPARE(_fx->notices.at(1).title, QStringLiteral("Ошибка печати"));
    }

    void nothing_to_print_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("receipt");
        QTest::newRow("empty image") << R"({"sticker_base64":"","copies":3,"printer_name":"P"})" << "3|P";
        QTest::newRow("null image") << R"({"sticker_base64":null})" << "1|Cfg";
        QTest::newRow("no image") << R"({"copies":2})" << "2|Cfg";
        QTest::newRow("empty request") << R"({})" << "1|Cfg";
        QTest::newRow("request not an object") << R"([1,2])" << "1|Cfg";
    }

    void nothing_to_print()
    {
        QFETCH(QString, request);
        QFETCH(QString, receipt);
        _agent->config["printer_name"] = "Cfg";
        ConsoleCapture console;
        AgentTestAccess::on_print_request(*_agent, Json::parse(request.toStdString()));
        const QStringList parts = receipt.split(QLatin1Char('|'));
        QCOMPARE(new_messages(), QStringList{RECEIPT.arg(parts.at(0), parts.at(1))});
        QVERIFY(console.lines().isEmpty());
        QVERIFY(_fx->notices.isEmpty());
        QVERIFY(_sim->calls.empty());
    }

    // The configured printer is read at each request, not at start-up.
    void reads_the_current_configuration()
    {
        const std::string img = b64(encode(quadrants(8, 8), "PNG"));
        _agent->config["printer_name"] = "Cfg";
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", img}});
        _agent->config["printer_name"] = "P";
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", img}});
        QCOMPARE(_sim->find("open_printer", 1)->args.at(0), std::string("Cfg"));
        QCOMPARE(_sim->find("open_printer", 2)->args.at(0), std::string("P"));
    }

    // The same kind of request on Linux: copies that Windows refuses are ignored.
    void linux_preview()
    {
        const ScopedOsName linux_os("Linux");
        StubPath stubs;
        ScratchDesktop desktop((stubs.dir() + QStringLiteral("/preview.png")).toStdString());
        const ScopedDesktop scratch(&desktop);
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", b64(encode(quadrants(8, 8), "PNG"))}, {"copies", 2.5}});
        QCOMPARE(new_messages(), (QStringList{RECEIPT.arg("2.5", ""), SUCCESS}));
        QVERIFY(_fx->notices.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        // Collected before the test ends: on a loaded machine the opener may
        // still be running when its log exists, and its watcher would outlive
        // the process (a leak report under LeakSanitizer).
        QTRY_VERIFY_WITH_TIMEOUT(uncollected_processes() == 0, 20000);
    }

    // The labels the connection thread refused for a full backlog: one
    // balloon per burst; each request the handler takes makes room, and a
    // backlog emptied ends the burst.
    void refused_labels_one_balloon_per_burst()
    {
        auto backlog = std::make_shared<PrintBacklog>(2, PrintBacklog::MAX_BYTES);
        AgentOptions o = _fx->options();
        o.ws.print_backlog = backlog;
        _agent = _fx->make_agent(QString(), o);
        _fx->notices.clear();
        const Json label{{"sticker_base64", b64(encode(quadrants(58, 40), "PNG"))}, {"printer_name", "P"}};

        // A flood as the connection thread meets it.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(backlog->try_add(label), i < 2);
        QTRY_COMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Этикетки не напечатаны"));
        QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Critical);
        QVERIFY(!backlog->try_add(label));   // the same burst

        AgentTestAccess::on_print_request(*_agent, label);
        QCOMPARE(backlog->waiting(), 1);
        QVERIFY(backlog->try_add(label));
        AgentTestAccess::on_print_request(*_agent, label);
        AgentTestAccess::on_print_request(*_agent, label);
        QCOMPARE(backlog->waiting(), 0);
        QCOMPARE(_fx->log.messages().count(SUCCESS), 3);

        // The next flood is a burst of its own.
        for (int i = 0; i < 3; ++i)
            backlog->try_add(label);
        QTRY_COMPARE(_fx->notices.size(), 2);
        QTest::qWait(50);
        QCOMPARE(_fx->notices.size(), 2);
    }

    // Failed prints in a flood: the first records of the minute as ever, the
    // rest counted in the budget's summary; every failure still has its balloon.
    void print_failures_bounded()
    {
        double now = 1000.0;
        auto budget = std::make_shared<RecordBudget>([&now] { return now; });
        AgentOptions o = _fx->options();
        o.ws.record_budget = budget;
        _agent = _fx->make_agent(QString(), o);
        _fx->notices.clear();
        _start_messages = static_cast<int>(_fx->log.messages().size());

        for (int i = 0; i < 25; ++i)
            AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", "TQ="}});
        QCOMPARE(new_messages().count(FAILED), RecordBudget::RECORDS_PER_WINDOW);
        QCOMPARE(count_prefix(new_messages(), QStringLiteral("[INFO] Получено задание на печать.")), 25);
        QCOMPARE(_fx->notices.size(), 25);

        // The summary comes when the minute ends, with no record after it.
        now += RecordBudget::WINDOW_S;
        QTRY_VERIFY2(new_messages().last().endsWith(QStringLiteral("за минуту пропущено: ошибки печати — 5.")),
                     qPrintable(new_messages().last()));
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", "TQ="}});
        QCOMPARE(new_messages().last(), FAILED);
        _agent.reset();   // before the clock it reads goes
    }
};

QTEST_MAIN(TestPrintHandler)
#include "test_print_handler.moc"
