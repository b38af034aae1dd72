// After a Windows label went to the spooler, its job is followed until it
// leaves the queue: a job that errs, is deleted or stays queued past the
// bound gives one warning record and one balloon; a job that prints gives
// nothing. The job states come from the simulated spooler (a real one cannot
// be made to jam, nor its print server be made to stop answering).
#include "agent.h"
#include "agent_fixture.h"
#include "agent_test_access.h"
#include "os/desktop.h"
#include "os/platform.h"
#include "scratch_desktop.h"
#include "spooler_sim.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QtTest>

#include <optional>

using namespace print_test;

namespace {

const QString SUCCESS = QStringLiteral("[INFO] Печать успешно выполнена.");
const QString NOT_PRINTED = QStringLiteral("[WARNING] Этикетка не напечатана: %1");
const QString FAILED = QStringLiteral("[ERROR] Ошибка при печати этикетки.");

// "SPOOLING PRINTING|PAPER_OUT gone fail": one read each, separated by blanks;
// "gone": no longer in the queue, "fail": the read fails.
std::vector<SimSpooler::JobStep> steps(const QString& text)
{
    static const QMap<QString, std::uint32_t> BITS{
        {"QUEUED", 0},
        {"PAUSED", JOB_STATE_PAUSED},
        {"ERROR", JOB_STATE_ERROR},
        {"DELETING", JOB_STATE_DELETING},
        {"SPOOLING", JOB_STATE_SPOOLING},
        {"PRINTING", JOB_STATE_PRINTING},
        {"OFFLINE", JOB_STATE_OFFLINE},
        {"PAPER_OUT", JOB_STATE_PAPER_OUT},
        {"PRINTED", JOB_STATE_PRINTED},
        {"DELETED", JOB_STATE_DELETED},
        {"BLOCKED", JOB_STATE_BLOCKED},
        {"USER_INTERVENTION", JOB_STATE_USER_INTERVENTION},
        {"COMPLETE", JOB_STATE_COMPLETE},
    };
    std::vector<SimSpooler::JobStep> out;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        SimSpooler::JobStep step;
        if (word == QLatin1String("gone")) {
            step.in_queue = false;
        } else if (word == QLatin1String("fail")) {
            step.error = "(1722) The RPC server is unavailable.";
        } else {
            for (const QString& bit : word.split(QLatin1Char('|'))) {
                if (!BITS.contains(bit))
                    qFatal("unknown job state %s", qPrintable(bit));
                step.status |= BITS.value(bit);
            }
        }
        out.push_back(step);
    }
    return out;
}

} // namespace

class TestPrintJobWatch : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentFixture> _fx;
    std::unique_ptr<SimSpooler> _sim;
    std::optional<ScopedSpooler> _spooler;
    std::optional<ScopedOsName> _os;
    std::unique_ptr<ZelvikAgent> _agent;
    std::string _label;
    int _start_messages = 0;

    QStringList new_messages() const { return _fx->log.messages().mid(_start_messages); }
    int job_reads(int job) const
    {
        int n = 0;
        for (const SpoolerCall& c : _sim->recorded_calls())
            n += c.name == "get_job_state" && c.args.at(1) == std::to_string(job);
        return n;
    }
    void print_on(const char* printer)
    {
        AgentTestAccess::on_print_request(*_agent, Json{{"sticker_base64", _label}, {"printer_name", printer}});
    }
    // Every watched job has come to its end.
    bool settled() const { return _agent->job_watch().watched_count() == 0; }
    AgentOptions options() const
    {
        AgentOptions options = _fx->options();
        options.job_watch.poll_interval_ms = 1;
        options.job_watch.give_up_ms = 200;
        // However loaded the machine, a read here counts as unanswered only where a test says so.
        options.job_watch.unanswered_ms = 600000;
        return options;
    }
    void restart_agent(const AgentOptions& options)
    {
        _agent.reset();
        _agent = _fx->make_agent(QString(), options);
        _fx->notices.clear();
        _start_messages = static_cast<int>(_fx->log.messages().size());
    }

private Q_SLOTS:
    void initTestCase() { _label = b64(encode(quadrants(58, 40), "PNG")); }

    void init()
    {
        _fx = std::make_unique<AgentFixture>();
        _sim = std::make_unique<SimSpooler>();
        _sim->printers = {"P", "Q"};
        _sim->default_printer = "P";
        _spooler.emplace(_sim.get());
        _os.emplace("Windows");
        _agent = _fx->make_agent(QString(), options());   // no token: no connection thread
        _fx->notices.clear();   // the "no token" notice of start-up
        _start_messages = static_cast<int>(_fx->log.messages().size());
    }

    void cleanup()
    {
        _agent.reset();
        _os.reset();
        _spooler.reset();
        _sim.reset();
        _fx.reset();
    }

    void job_states_data()
    {
        QTest::addColumn<QString>("steps");    // what each read of the job answers (see steps())
        QTest::addColumn<QString>("report");   // "{printer}: {why}"; empty: nothing is said
        QTest::addColumn<int>("reads");        // reads of the job until the watch let it go; 0: not checked

        QTest::newRow("left at once") << "" << "" << 1;
        QTest::newRow("spooling, printing, gone") << "SPOOLING PRINTING gone" << "" << 3;
        QTest::newRow("printed") << "PRINTING PRINTED" << "" << 2;
        QTest::newRow("complete") << "COMPLETE" << "" << 1;
        // The spooler removes a printed job through "deleting": not a deletion.
        QTest::newRow("printed, being removed") << "PRINTED|DELETING" << "" << 1;
        QTest::newRow("paper out") << "PRINTING PRINTING|PAPER_OUT" << "P: нет бумаги" << 2;
        QTest::newRow("offline") << "SPOOLING OFFLINE" << "P: принтер не в сети" << 2;
        QTest::newRow("jam") << "PRINTING|ERROR|USER_INTERVENTION"
                             << "P: принтер требует вмешательства (замятие, крышка), ошибка печати" << 1;
        QTest::newRow("blocked") << "BLOCKED" << "P: задание заблокировано" << 1;
        QTest::newRow("error") << "ERROR" << "P: ошибка печати" << 1;
        QTest::newRow("paused") << "PAUSED" << "P: задание приостановлено" << 1;
        QTest::newRow("deleted by a user") << "PRINTING DELETING gone" << "P: задание удалено из очереди" << 2;
        QTest::newRow("deleted") << "DELETED" << "P: задание удалено из очереди" << 1;
        // Told when seen, once: the job is not read again.
        QTest::newRow("error, then recovers and prints") << "ERROR PRINTING gone" << "P: ошибка печати" << 1;
        QTest::newRow("queued forever") << "QUEUED" << "P: задание в очереди дольше 200 мс" << 0;
        QTest::newRow("spooling forever") << "SPOOLING" << "P: задание в очереди дольше 200 мс" << 0;
        // A read that fails says nothing about the label: no claim either way.
        QTest::newRow("unreadable throughout") << "fail" << "" << 0;
        QTest::newRow("unreadable, then gone") << "fail fail gone" << "" << 3;
        QTest::newRow("unreadable, then paper out") << "fail PAPER_OUT" << "P: нет бумаги" << 2;
        QTest::newRow("queued, unreadable at the bound") << "QUEUED fail" << "" << 0;
    }

    void job_states()
    {
        QFETCH(QString, steps);
        QFETCH(QString, report);
        QFETCH(int, reads);
        _sim->job_steps[1] = ::steps(steps);
        ConsoleCapture console;

        print_on("P");
        QCOMPARE(new_messages().last(), SUCCESS);   // "sent", as before
        QVERIFY(!settled());
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);

        QStringList expected{SUCCESS};
        if (!report.isEmpty())
            expected << NOT_PRINTED.arg(report);
        QCOMPARE(new_messages().mid(1), expected);
        if (report.isEmpty()) {
            QVERIFY(_fx->notices.isEmpty());
        } else {
            QCOMPARE(_fx->notices.size(), 1);
            QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Этикетка не напечатана"));
            QCOMPARE(_fx->notices.at(0).text, report + QLatin1Char('.'));
            QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Warning);
        }
        if (reads > 0)
            QCOMPARE(job_reads(1), reads);
        const SpoolerCall* read = _sim->find("get_job_state");
        QVERIFY(read);
        QCOMPARE(read->args, (std::vector<std::string>{"P", "1"}));
        // A failed read is one console line per job, however often it fails.
        const int unreadable = static_cast<int>(console.lines().filter(QStringLiteral("состояние задания")).size());
        QCOMPARE(unreadable, steps.contains(QLatin1String("fail")) ? 1 : 0);
        QCOMPARE(_sim->open_printer_count(), 0);
    }

    // Labels come in bursts: each job is followed on its own printer and
    // told apart in the reports.
    void burst_over_two_printers()
    {
        _sim->job_steps[1] = steps("PRINTING gone");
        _sim->job_steps[2] = steps("SPOOLING PAPER_OUT");
        _sim->job_steps[3] = steps("PRINTING PRINTING DELETING");
        print_on("P");
        print_on("Q");
        print_on("P");
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QStringList warnings = new_messages().filter(QStringLiteral("[WARNING]"));
        warnings.sort();
        QCOMPARE(warnings, (QStringList{NOT_PRINTED.arg("P: задание удалено из очереди"),
                                        NOT_PRINTED.arg("Q: нет бумаги")}));
        QCOMPARE(_fx->notices.size(), 2);
        QCOMPARE(_sim->find("get_job_state", 2)->args, (std::vector<std::string>{"Q", "2"}));
    }

    // A print server that stops answering holds GetJob for its RPC timeout:
    // the tray goes on meanwhile, the silent server gets no second call, and
    // the answer, when it comes, counts as before.
    void held_read_keeps_the_tray_running_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("report");
        QTest::newRow("paper out") << "PAPER_OUT" << "P: нет бумаги";
        QTest::newRow("printed") << "gone" << "";
        QTest::newRow("still queued") << "QUEUED" << "P: задание в очереди дольше 200 мс";
    }

    void held_read_keeps_the_tray_running()
    {
        QFETCH(QString, steps);
        QFETCH(QString, report);
        _sim->job_steps[1] = ::steps(steps);
        _sim->hold_job_reads();
        print_on("P");
        QTRY_COMPARE_WITH_TIMEOUT(_sim->held_job_reads(), 1, 20000);

        // Posted while the read is held, carried out before it is let go.
        bool handled = false;
        QTimer::singleShot(0, this, [&handled] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 20000);
        print_on("P");   // another label meanwhile: printed, and not read while the first read is out
        QCOMPARE(new_messages().last(), SUCCESS);
        QTest::qWait(50);   // ticks of 1 ms go by
        QCOMPARE(_sim->held_job_reads(), 1);
        QCOMPARE(job_reads(1), 1);
        QCOMPARE(job_reads(2), 0);
        QCOMPARE(_agent->job_watch().watched_count(), 2);

        _sim->release_job_reads();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QCOMPARE(job_reads(2), 1);   // job 2 has no steps: gone at its first read
        const QStringList expected = report.isEmpty() ? QStringList{} : QStringList{NOT_PRINTED.arg(report)};
        QCOMPARE(new_messages().filter(QStringLiteral("[WARNING]")), expected);
        QCOMPARE(_fx->notices.size(), expected.size());
    }

    // The tray quits while a read is held: it does not wait for the read,
    // and the read coming back later finds nothing of the watch to touch.
    void quit_while_a_read_is_held()
    {
        _sim->job_steps[1] = steps("PAPER_OUT");
        _sim->hold_job_reads();
        print_on("P");
        QTRY_COMPARE_WITH_TIMEOUT(_sim->held_job_reads(), 1, 20000);

        _agent.reset();
        QCOMPARE(_sim->held_job_reads(), 1);   // gone without waiting for the read

        _sim->release_job_reads();
        QTRY_COMPARE_WITH_TIMEOUT(_sim->job_reads_inside(), 0, 20000);
        QTest::qWait(50);   // an answer queued to the gone watch would be carried out here
        QCOMPARE(job_reads(1), 1);
        QVERIFY(new_messages().filter(QStringLiteral("[WARNING]")).isEmpty());
        QVERIFY(_fx->notices.isEmpty());
    }

    // A server that never answers: the jobs waiting on it are let go at their
    // deadline without a claim (whether the label came out is unknown), with
    // one console line each, and the watch reads again once it answers.
    void silent_spooler_past_the_deadline()
    {
        AgentOptions silent = options();
        silent.job_watch.unanswered_ms = 50;
        restart_agent(silent);
        _sim->job_steps[1] = steps("PAPER_OUT");
        _sim->job_steps[2] = steps("PAPER_OUT");
        _sim->job_steps[3] = steps("SPOOLING PAPER_OUT");
        ConsoleCapture console;
        _sim->hold_job_reads();
        print_on("P");
        QTRY_COMPARE_WITH_TIMEOUT(_sim->held_job_reads(), 1, 20000);
        print_on("Q");   // watched while the read on P is out: never read

        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QCOMPARE(_sim->held_job_reads(), 1);
        QCOMPARE(job_reads(2), 0);
        QCOMPARE(console.lines().filter(QStringLiteral("состояние задания")),
                 (QStringList{
                     QStringLiteral("[PrinterService] Не удалось прочитать состояние задания 1 на принтере P: "
                                    "спулер не отвечает дольше 50 мс"),
                     QStringLiteral("[PrinterService] Не удалось прочитать состояние задания 2 на принтере Q: "
                                    "спулер не отвечает дольше 50 мс"),
                 }));

        // The late answer (paper out) claims nothing for a job let go.
        _sim->release_job_reads();
        QTRY_COMPARE_WITH_TIMEOUT(_sim->job_reads_inside(), 0, 20000);
        print_on("P");
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QCOMPARE(job_reads(3), 2);
        QCOMPARE(new_messages().filter(QStringLiteral("[WARNING]")), QStringList{NOT_PRINTED.arg("P: нет бумаги")});
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(job_reads(2), 0);
    }

    // A document the spooler aborted has no job to follow: the failure's own
    // notice is the only one.
    void failed_print_is_not_watched()
    {
        _sim->job_steps[1] = steps("PAPER_OUT");
        _sim->fail("end_doc", "(5) injected");
        print_on("P");
        QCOMPARE(new_messages().last(), FAILED);
        QVERIFY(settled());
        QVERIFY(!_sim->find("get_job_state"));
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Ошибка печати"));
    }

    // The Linux preview makes no spooler job: nothing to follow.
    void linux_prints_are_not_watched()
    {
        const ScopedOsName linux_os("Linux");
        StubPath stubs;
        ScratchDesktop desktop((stubs.dir() + QStringLiteral("/preview.png")).toStdString());
        const ScopedDesktop scratch(&desktop);
        print_on("P");
        QCOMPARE(new_messages().last(), SUCCESS);
        QVERIFY(settled());
        QTRY_VERIFY_WITH_TIMEOUT(uncollected_processes() == 0, 20000);
        QVERIFY(_sim->calls.empty());
    }
};

QTEST_MAIN(TestPrintJobWatch)
#include "test_print_job_watch.moc"
