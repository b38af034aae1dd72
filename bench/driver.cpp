// scripts/bench's driver: runs the agent and its floors side by side on a
// virtual desktop (Xvfb + trayer) with the local label server, and prints one
// table of medians and ratios. It prints figures; it asserts nothing.
//   bench-driver [--quick | --smoke] [--runs N] [--labels N] [--reconnects N] [--steady N RATE] [--token-in-file]
//                [--only micro,startup,steady,burst,idle,flood,deadlink] [--deaths N] [--agent-prefix DIR] [--baseline DIR]
//                [--out table.md]
// --agent-prefix runs the agents staged in another build-bench tree; --baseline starts
// that tree's agent in turn with this one in the start-up runs (before/after comparisons).
#include "bench_common.h"
#include "desktop_launcher.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

using namespace bench;

namespace {

// Reaches the agents by one of two ways: store_token hands it to bench-micro for the secret
// storage, or agent_env writes it into each run's config.json when opt.token_in_file is set.
const char* const TOKEN = "bench-token-0123456789";
// Quiet time before a growth sample: longer than the agent's 2 s wait before
// it gives a burst's freed memory back, so samples show what stays.
constexpr int SETTLE_MS = 3000;
// Kept as UTF-8 bytes because start_run searches the raw bytes of agent.log for it. The log
// wording and this text must stay the same, or the agent's start never counts as seen.
const QByteArray ATTEMPT_LINE = QStringLiteral("[WebSocket] Попытка установить соединение").toUtf8();
// The agent's one record when it gives up on a dead link.
const QByteArray GAVE_UP_LINE = QStringLiteral("[WARNING] [WebSocket] Сервер не ").toUtf8();
// Shared by the measured rows, the failed rows and the "not measured" rows, so a case carries the
// same figure name whatever its outcome.
const QString DEAD_LINK_FIGURE = QStringLiteral("Dead link noticed (death → WARNING record): ");
// The product's timings (WsOptions' defaults), which the plain agent runs with.
constexpr double PING_S = 20;
// This limit and the next only feed the bound printed beside the dead-link figures: 20 + 20 = 40 s
// when the server answers pings, 20 + 25 = 45 s when it does not. Changing them here changes no
// timing in the agent.
constexpr double PONG_LIMIT_S = 20;
constexpr double UNACKED_LIMIT_S = 25;
constexpr double RECONNECT_S = 5;
// A death not noticed by then is a failed run, not a slow one.
constexpr int NOTICE_LIMIT_MS = 120000;

// The initial values are those of a full run. main overwrites them while it walks the command
// line, so the order of the options counts: "--quick --runs 7" gives 7 runs, "--runs 7 --quick"
// gives 3.
struct Options {
    bool quick = false;
    bool smoke = false;
    int runs = 5;
    // Length of one measuring window in seconds; run_idle_wakeups measures two of them, one for
    // each behaviour of the server.
    int idle_s = 60;
    int bursts = 3;
    int deaths = 3;     // dead-link runs of each kind
    int labels = 10000;
    int reconnects = 1000;
    int steady_labels = 10000;
    // Labels per second. It sets the schedule of run_steady_growth and also its warm-up, which is
    // at most ten seconds of labels at this rate.
    double steady_rate = 20;
    // Set by --token-in-file, or later by store_token when the secret storage refuses the token.
    // agent_env reads it for each configuration it writes, so store_token has to run before the
    // first agent.
    bool token_in_file = false;
    QString out;
    QStringList only;   // sections to run (empty: all)
    QString agent = QStringLiteral(BENCH_AGENT);             // --agent-prefix: another staged agent (A/B runs)
    QString agent_hooks = QStringLiteral(BENCH_AGENT_HOOKS);
    QString baseline;   // --baseline: an earlier staged agent, started in turn with this one
    QString smaps_dir;  // --smaps: /proc/PID/smaps of each program's idle sample kept there
    // Compares whole section names. With an empty list every section runs, the dead links
    // included; main fills the list for a smoke run that names no sections, which keeps those out.
    bool wants(const char* section) const { return only.isEmpty() || only.contains(QLatin1String(section)); }
};

// Wall clock rather than a monotonic timer, because the result is subtracted from times that other
// processes wrote: the print record of the agent with hooks and the ping times in the label
// server's events.
double epoch_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Progress goes to stderr, so stdout carries the table alone and can be redirected.
void note(const QString& text)
{
    std::fprintf(stderr, "[bench] %s\n", qPrintable(text));
}

// Asks the process to end and kills it if it is still there after 3 s, so a stuck child holds the
// driver up for about 6 s at most. A process that has already ended is left alone, which lets
// callers use it without checking first.
void end_process(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

// Starts a child and returns it, or nullptr when it does not start within 10 s; callers test for
// that. A null file name leaves the stream as a pipe to the driver, while QProcess::nullDevice()
// throws the output away.
std::unique_ptr<QProcess> spawn(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                                const QString& out_file, const QString& err_file)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    // Every child ends with the driver, even when the driver is killed.
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Tests for null, not empty. start_server passes a null name here on purpose, since
    // Server::poll reads the label server's events from that pipe.
    if (!out_file.isNull())
        p->setStandardOutputFile(out_file);
    if (!err_file.isNull())
        p->setStandardErrorFile(err_file);
    p->start(program, args);
    if (!p->waitForStarted(10000)) {
        note(program + QStringLiteral(" does not start: ") + p->errorString());
        return nullptr;
    }
    return p;
}

// /proc facts of one process.
struct ProcSample {
    double rss_mb = 0;
    int threads = 0;
    int fds = 0;
    QStringList thread_names;
};

// Gives an empty array both for an empty file and for one that cannot be opened. Callers rely on
// this for /proc entries of threads that end meanwhile and for logs that do not exist yet.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Finds the line that starts with `key` and returns the first number after it: "VmRSS:   51200 kB"
// gives 51200. The key includes its colon. Matching at the start of the line also keeps
// "voluntary_ctxt_switches:" apart from "nonvoluntary_ctxt_switches:". Without such a line the
// result is -1.
qint64 status_field(const QByteArray& status, const char* key)
{
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Reads everything at one moment from /proc, so the process has to be alive. For a process that is
// gone the status is empty, and status_field's -1 ends up in the thread count.
ProcSample sample(qint64 pid)
{
    ProcSample s;
    const QByteArray status = read_all(QStringLiteral("/proc/%1/status").arg(pid));
    // The kernel gives VmRSS in kB, so 51200 becomes 50 MiB.
    s.rss_mb = status_field(status, "VmRSS:") / 1024.0;
    s.threads = int(status_field(status, "Threads:"));
    // The entries are symbolic links, and those of sockets and pipes point to no real file. QDir
    // lists such links only with the System filter; without it the count would miss the connection
    // itself.
    s.fds = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        s.thread_names << QString::fromUtf8(read_all(tasks.filePath(tid + QStringLiteral("/comm"))).trimmed());
    return s;
}

// Voluntary context switches of every thread: name (comm) -> count.
std::map<QString, qint64> wakeups(qint64 pid)
{
    std::map<QString, qint64> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString comm = QString::fromUtf8(read_all(tasks.filePath(tid + QStringLiteral("/comm"))).trimmed());
        // The thread id is part of the key because several threads may carry the same name, and
        // their counts would otherwise overwrite each other. run_idle_wakeups cuts the key at '#'
        // before it prints it.
        out[comm + QLatin1Char('#') + tid] = status_field(read_all(tasks.filePath(tid + QStringLiteral("/status"))),
                                                           "voluntary_ctxt_switches:");
    }
    return out;
}

// Uses readlink itself because the targets wanted here, such as "socket:[12345]", are not paths
// and must come back unchanged. readlink writes no terminating zero, hence the explicit length. A
// failure gives an empty array.
QByteArray link_target(const QString& path)
{
    char buf[256];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// Packets are dropped only in a network namespace of the bench's own
// (scripts/bench runs the driver through tests/tools/in-netns.sh), never on
// the machine's own firewall. Empty when this is such a namespace.
QString private_netns_problem()
{
    // Two links to the same namespace have the same target text. When the link of process 1 cannot
    // be read its target is empty and does not match, so the list of interfaces below decides.
    const QByteArray self = link_target(QStringLiteral("/proc/self/ns/net"));
    if (!self.isEmpty() && self == link_target(QStringLiteral("/proc/1/ns/net")))
        return QStringLiteral("the driver runs in the machine's own network namespace");
    QStringList links;
    for (const QByteArray& line : read_all(QStringLiteral("/proc/self/net/dev")).split('\n'))
        if (line.contains(':'))
            links << QString::fromLatin1(line.left(line.indexOf(':')).trimmed());
    // The interface lines are those of /proc/self/net/dev that hold a colon, and the name stands
    // before it: "    lo: 1234 ..." gives "lo". Anything besides exactly one "lo" counts as a
    // network that is not the bench's own.
    if (links != QStringList{QStringLiteral("lo")})
        return QStringLiteral("its network namespace holds more than loopback (%1)").arg(links.join(QStringLiteral(", ")));
    return QString();
}

// The agent's side of its connection to the label server: the established
// TCP socket among its descriptors whose peer is the server's port (0: none).
quint16 agent_port(qint64 pid)
{
    // Socket inodes of the agent's descriptors. The table read below lists the sockets of the
    // whole namespace, the server's end of the same connection too, and the inode tells which
    // entry belongs to the agent.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        // For "socket:[12345]", 14 characters long, mid(8, 14 - 9) takes the five digits between
        // the brackets.
        const QByteArray target = link_target(fds.filePath(fd));
        if (target.startsWith("socket:["))
            inodes.insert(target.mid(8, target.size() - 9));
    }
    // Addresses in the table are hexadecimal with the port after the last colon: "0100007F:1F90"
    // gives 0x1F90 = 8080.
    auto port_of = [](const QByteArray& address) { return quint16(address.mid(address.lastIndexOf(':') + 1).toUInt(nullptr, 16)); };
    // The driver's own view of the tables is enough, since the agent is its child and shares its
    // network namespace. Both tables are searched because an IPv4 connection may be held by an
    // IPv6 socket.
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"})
        for (const QByteArray& line : read_all(QString::fromLatin1(table)).split('\n')) {
            // simplified() folds the column padding into single spaces, so the fields have fixed
            // positions: 1 is the local address, 2 the remote one, 3 the state and 9 the inode.
            const QList<QByteArray> f = line.simplified().split(' ');
            // sl local rem st ... inode: state 01 is ESTABLISHED.
            if (f.size() > 9 && f[3] == "01" && port_of(f[2]) == BENCH_PORT && inodes.contains(f[9]))
                return port_of(f[1]);
        }
    return 0;
}

// nftables in the bench's namespace: one table, dropped as a whole.
class PacketDrop {
public:
    // run_death_case leaves early on several failures. The destructor then takes the rules away,
    // so the next case starts on a working network.
    ~PacketDrop() { clear(); }
    // Every TCP packet to or from `port` (on loopback, every packet of the flows on that port).
    QString drop_port(quint16 port)
    {
        // Set before nft runs, so that clear() tries to delete the table even when this call
        // reported an error or ran out of time.
        _active = true;
        // Table, chain and rules are given in the order in which each needs the one before. On
        // loopback both directions leave through the output hook, so matching the port once as
        // destination and once as source covers the whole exchange. Dropping sends nothing back,
        // so neither end is told. The result is empty on success, otherwise the reason.
        return _nft(QStringLiteral("add table inet zelvik_bench\n"
                                   "add chain inet zelvik_bench out { type filter hook output priority 0; }\n"
                                   "add rule inet zelvik_bench out tcp dport %1 drop\n"
                                   "add rule inet zelvik_bench out tcp sport %1 drop\n").arg(port));
    }
    // Deletes the table with its chain and rules in one step. Without an active table it does
    // nothing, so run_death_case can call it for the path, again after the reconnect, and leave
    // the last call to the destructor.
    void clear()
    {
        if (_active)
            _nft(QStringLiteral("delete table inet zelvik_bench\n"));
        _active = false;
    }

private:
    bool _active = false;

    // Runs one script through nft's standard input and returns an empty string when it succeeded.
    // It blocks until nft ends, so the rules are in force when drop_port returns and the time of
    // death can be taken right after it.
    static QString _nft(const QString& script)
    {
        QProcess p;
        p.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
        if (!p.waitForStarted(5000))
            return QStringLiteral("nft cannot be started (package nftables): ") + p.errorString();
        p.write(script.toUtf8());
        // nft reads its script up to the end of the input, so the channel has to be closed before
        // waiting for it to finish.
        p.closeWriteChannel();
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return QStringLiteral("nft failed: ") + QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return QString();
    }
};

// The label server as a process: commands in, events out.
struct Server {
    std::unique_ptr<QProcess> p;
    // Output not yet split into lines. A read may end in the middle of an event, and the rest
    // stays here for the next poll().
    QByteArray buf;
    // Only ever counts up, across all sections. Code that waits for a connection remembers the
    // value before it acts and waits for a larger one.
    int connected = 0;
    int disconnected = 0;
    int messages = 0;
    int pings = 0;
    // run_flood waits for this to rise to learn that the server has finished with its burst
    // command.
    int oks = 0;
    bool listening = false;
    int last_connection = 0;              // the id of the newest connection
    std::map<int, double> connected_at;   // connection -> when the driver saw it (epoch s)
    std::map<int, double> last_ping_at;   // connection -> the server's time of its latest ping

    // Takes what the server has printed so far and turns each complete line into counters and
    // times. It never waits, so it has to be called again and again; wait_until does that. A line
    // that is not a JSON object has no event name and changes nothing.
    void poll()
    {
        if (!p)
            return;
        buf += p->readAllStandardOutput();
        int nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
            const QJsonObject ev = QJsonDocument::fromJson(buf.left(nl)).object();
            buf.remove(0, nl + 1);
            const QString kind = ev.value(QStringLiteral("event")).toString();
            const int id = ev.value(QStringLiteral("connection")).toInt();
            if (kind == QLatin1String("connected")) {
                ++connected;
                last_connection = id;
                // The driver's own time of reading the event, so it is late by up to one polling
                // step of the wait in progress. last_ping_at uses the time the server put into the
                // event instead.
                connected_at[id] = epoch_s();
            }
            else if (kind == QLatin1String("disconnected"))
                ++disconnected;
            else if (kind == QLatin1String("ok"))
                ++oks;
            else if (kind == QLatin1String("listening"))
                listening = true;
            else if (kind == QLatin1String("message")) {
                ++messages;
                if (ev.value(QStringLiteral("text")).toString().contains(QLatin1String("ping"))) {
                    ++pings;
                    last_ping_at[id] = ev.value(QStringLiteral("time")).toDouble();
                }
            } else if (kind == QLatin1String("error"))
                note(QStringLiteral("label server: ") + ev.value(QStringLiteral("message")).toString());
        }
    }
    // Sends one command line and waits until it is written, because between the waits no event
    // loop runs that would push it out. The server process must have been started: unlike poll(),
    // this does not check for it.
    void command(const QString& line)
    {
        p->write((line + QLatin1Char('\n')).toUtf8());
        p->waitForBytesWritten(5000);
    }
};

// The one label server of the whole run. wait_until polls it for every caller, so a condition can
// look at the counters without reading the pipe itself.
Server g_server;

// Polls `ready` every `step_ms` (events of the children handled meanwhile).
bool wait_until(const std::function<bool()>& ready, int timeout_ms, int step_ms = 2)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        QCoreApplication::processEvents();
        // Comes before the condition, so `ready` sees the events that have just arrived.
        g_server.poll();
        // Tested before the time limit, so the condition is evaluated at least once, and one that
        // comes true in the last round still counts.
        if (ready())
            return true;
        if (t.elapsed() > timeout_ms)
            return false;
        QThread::msleep(step_ms);
    }
}

// A wait whose condition is never met. A plain sleep would leave the server's events unread and
// the time stamps in connected_at late by the whole pause.
void pause_ms(int ms)
{
    wait_until([] { return false; }, ms, 20);
}

// One line of the result table, with the numbers already formatted. An `agent` cell that is
// exactly "failed" makes main end with status 1; other texts, such as "not measured", do not.
struct Row {
    QString figure;
    QString agent;
    QString floor;
    QString ratio;
    QString target;
};

QString num(double v, int prec) { return QString::number(v, 'f', prec); }
QString signed_num(double v, int prec) { return (v >= 0 ? QStringLiteral("+") : QString()) + num(v, prec); }

class Bench {
public:
    Options opt;
    // Holds configurations, logs, labels and records. The folder is removed with this member,
    // which happens after the destructor's body has run stop(), so the children are ended first.
    QTemporaryDir scratch;
    // The base environment of the children. main prepares it, start_desktop adds DISPLAY, and
    // agent_env hands out copies with a configuration folder of their own.
    QProcessEnvironment env;
    std::unique_ptr<QProcess> desktop;   // test-desktop serve: the desktop lives while it runs
    XScreen screen;
    QString display;
    QList<Row> rows;
    QStringList notes;
    std::map<QString, std::pair<double, double>> micro;   // name -> (agent, floor)
    // Numbers the folders of start_run and run_death_case, so an agent never meets the log of an
    // earlier run and a line found there belongs to the run being measured.
    int run_counter = 0;
    bool failed = false;   // a run failed outright: the driver's exit status says so

    ~Bench() { stop(); }

    // scripts/lib/test-desktop: Xvfb on a free display and trayer, its logs
    // in the scratch folder.
    bool start_desktop()
    {
        desktop = std::make_unique<QProcess>();
        QString error;
        if (!launch_test_desktop(*desktop, QStringLiteral(BENCH_TEST_DESKTOP), scratch.path(), env, &display, &error)) {
            note(error);
            return false;
        }
        // Has to happen before anything else is spawned, since the tray programs and the server
        // take their environment from `env`.
        env.insert(QStringLiteral("DISPLAY"), display);
        if (!screen.open(display)) {
            note(QStringLiteral("cannot open display ") + display);
            return false;
        }
        pause_ms(500);
        return true;
    }

    bool start_server()
    {
        g_server.p = spawn(QStringLiteral(BENCH_LABEL_SERVER),
                           {QStringLiteral("--cert"), QStringLiteral(BENCH_CERTS "/server.pem"), QStringLiteral("--key"),
                            QStringLiteral(BENCH_CERTS "/server.key"), QStringLiteral("--port"), QString::number(BENCH_PORT)},
                           env, QString(), scratch.filePath(QStringLiteral("label-server.err")));
        // The wait also ends when the server exits, so a port in use is reported at once and not
        // after 10 s. For that reason `listening` is tested once more afterwards.
        if (!g_server.p || !wait_until([] { return g_server.listening || g_server.p->state() == QProcess::NotRunning; }, 10000)
            || !g_server.listening) {
            note(QStringLiteral("the label server does not listen on port %1 (in use?): %2")
                     .arg(BENCH_PORT).arg(QString::fromUtf8(read_all(scratch.filePath(QStringLiteral("label-server.err"))))));
            return false;
        }
        return true;
    }

    // Ends the server first, then the driver's own connection to the display, then the desktop
    // that provides the display. Everything stopped is also reset, so the second call, from the
    // destructor after main's own, finds nothing to do.
    void stop()
    {
        if (g_server.p) {
            g_server.command(QStringLiteral("quit"));
            g_server.p->waitForFinished(2000);
            end_process(*g_server.p);
            g_server.p.reset();
        }
        screen.close();
        if (desktop)
            stop_test_desktop(*desktop);
        desktop.reset();
    }

    // A fresh configuration folder for one agent run.
    QProcessEnvironment agent_env(const QString& name)
    {
        const QString dir = scratch.filePath(name);
        // The same folder serves as the agent's XDG_CONFIG_HOME and as the place where the callers
        // look for agent.log and put their print records.
        QDir().mkpath(dir);
        QFile cfg(dir + QStringLiteral("/config.json"));
        cfg.open(QIODevice::WriteOnly);
        // Without token_in_file the configuration holds no token at all, so the agent has to take
        // it from the secret storage, as store_token has left it there.
        cfg.write(opt.token_in_file
                      ? QByteArray("{\"token\": \"") + TOKEN + "\", \"printer_name\": \"\", \"autostart\": false}"
                      : QByteArray("{\"printer_name\": \"\", \"autostart\": false}"));
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
        return e;
    }

    // Tries the secret storage through bench-micro. A refusal is no failure of the bench: it
    // switches to the configuration file, says so on stderr, and the table names the place used.
    bool store_token()
    {
        if (opt.token_in_file)
            return true;
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(BENCH_MICRO), {QStringLiteral("--store-token"), QString::fromLatin1(TOKEN)});
        if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return true;
        note(QStringLiteral("no secret storage here (%1): the token goes into config.json instead")
                 .arg(QString::fromLocal8Bit(p.readAllStandardError()).trimmed()));
        opt.token_in_file = true;
        return true;
    }

    // A time of -1 means that the event was not seen. `ok` is set only after every awaited event
    // came and the memory sample was taken, so the medians leave out incomplete runs.
    struct StartRun {
        double icon_ms = -1, attempt_ms = -1, connect_ms = -1;
        ProcSample mem;
        bool ok = false;
    };

    // One start of a tray program: icon (and for the agent the first connection
    // attempt and the connection), then the idle sample 10 s later. The TLS
    // floor is waited for until its connection, like the agent.
    StartRun start_run(bool agent, const QString& program = QString(), bool connects = false)
    {
        StartRun r;
        // The icon is recognised by red pixels on a screen that all runs share. The icon of the
        // previous program has to be gone first, or the new one would count as shown at once.
        if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20)) {
            note(QStringLiteral("a red icon is still on the screen"));
            return r;
        }
        const QString name = QStringLiteral("run-%1").arg(++run_counter);
        const QProcessEnvironment e = agent_env(name);
        const QString log_path = scratch.filePath(name + QStringLiteral("/agent.log"));
        const int connected_before = g_server.connected;
        // Started before the process is, so the times include creating and loading it. The folder
        // and the configuration are written earlier and do not count.
        QElapsedTimer t;
        t.start();
        // An explicit program wins over `agent`. The baseline agent uses that with agent = true,
        // so it is still timed by its log line and its connection, while the TLS floor passes
        // connects = true and has no log line to wait for.
        auto p = spawn(!program.isEmpty() ? program : agent ? opt.agent : QStringLiteral(BENCH_BARE_TRAY), {}, e,
                       QProcess::nullDevice(), scratch.filePath(name + QStringLiteral(".err")));
        if (!p)
            return r;
        qint64 log_size = 0;
        const bool seen = wait_until([&] {
            // One time for all checks of a round, so events seen together get the same value. The
            // loop sleeps 1 ms between rounds, which limits the resolution.
            const double now = t.nsecsElapsed() / 1e6;
            if (r.icon_ms < 0 && screen.red_pixels() >= 10)
                r.icon_ms = now;
            if (agent && r.attempt_ms < 0) {
                // The log is read only when its size has changed. Reading it on every 1 ms round
                // would load the machine during the very start that is being timed.
                const qint64 size = QFileInfo(log_path).size();
                if (size != log_size) {
                    log_size = size;
                    if (read_all(log_path).contains(ATTEMPT_LINE))
                        r.attempt_ms = now;
                }
            }
            if ((agent || connects) && r.connect_ms < 0 && g_server.connected > connected_before)
                r.connect_ms = now;
            // The bare tray has to show only its icon, the TLS floor its icon and a connection,
            // the agent both of these and its log line.
            return r.icon_ms >= 0 && (!agent || r.attempt_ms >= 0) && (!(agent || connects) || r.connect_ms >= 0);
        }, 30000, 1);
        if (seen) {
            // Counted from the moment the last awaited event was seen: the connection for the
            // programs that connect, the icon for the bare tray.
            pause_ms(10000);
            r.mem = sample(p->processId());
            if (!opt.smaps_dir.isEmpty()) {
                // The name comes from the program file, so a later run of the same program
                // overwrites the file and the last sample stays. The folder has to exist already.
                QFile out(QDir(opt.smaps_dir).filePath(QFileInfo(p->program()).fileName() + (agent ? QStringLiteral("-agent") : QString())
                                                       + QStringLiteral(".smaps")));
                if (out.open(QIODevice::WriteOnly))
                    out.write(read_all(QStringLiteral("/proc/%1/smaps").arg(p->processId())));
            }
            r.ok = true;
        } else {
            note(QStringLiteral("%1: icon %2 ms, attempt %3 ms, connected %4 ms; stderr: %5")
                     .arg(agent ? QStringLiteral("agent") : connects ? QStringLiteral("TLS floor") : QStringLiteral("bare tray"))
                     .arg(r.icon_ms).arg(r.attempt_ms).arg(r.connect_ms)
                     .arg(QString::fromLocal8Bit(read_all(scratch.filePath(name + QStringLiteral(".err")))).left(400)));
        }
        // Reached by successful and timed-out runs alike, so no icon stays behind to block the
        // next run.
        end_process(*p);
        return r;
    }

    void run_micro()
    {
        note(QStringLiteral("micro-benchmarks (print latency, Windows path, _handle_message)"));
        const QString out = scratch.filePath(QStringLiteral("micro.tsv"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QProcess::nullDevice());
        // A smoke run is tested first, so it gets one run; a quick run gets 11 and a full one 31.
        // table() repeats the last two numbers in its heading, so change them together.
        QStringList args{QStringLiteral("--runs"), QString::number(opt.smoke ? 1 : opt.quick ? 11 : 31),
                         QStringLiteral("--out"), out};
        if (opt.smoke)
            args << QStringLiteral("--smoke");
        p.start(QStringLiteral(BENCH_MICRO), args);
        const bool ended = p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit;
        if (!ended || p.exitCode() != 0) {
            note(QStringLiteral("bench-micro failed: ") + QString::fromLocal8Bit(p.readAllStandardError()));
            failed = true;
            // Status 1: a label did not print, the rows it measured still stand.
            if (!ended || p.exitCode() != 1)
                return;
        }
        // Each line holds four fields separated by tabs: name, agent's value, floor's value and
        // unit. The empty piece after the last newline has fewer and is skipped.
        for (const QByteArray& line : read_all(out).split('\n')) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() < 4)
                continue;
            const QString name = QString::fromUtf8(f[0]);
            const double a = f[1].toDouble(), fl = f[2].toDouble();
            micro[name] = {a, fl};
            const QString unit = QString::fromUtf8(f[3]);
            const bool print = name.startsWith(QLatin1String("print "));
            // A floor of 0 stands for "no floor": the cell shows a dash, and the ratio is not
            // computed, which would otherwise divide by zero.
            const bool has_floor = fl > 0;
            QString floor_label = has_floor ? num(fl, 3) + QLatin1Char(' ') + unit : QStringLiteral("—");
            if (name.startsWith(QLatin1String("windows")) && has_floor)
                floor_label += QStringLiteral(" (RGB32 conversion)");
            // Names that start with "print " lose those six characters, get the longer title and
            // are the only ones held against a target. Microseconds are shown with one decimal,
            // other units with three.
            rows.append({print ? QStringLiteral("Print latency, Linux path: ") + name.mid(6) : name,
                          num(a, unit == QLatin1String("us") ? 1 : 3) + QLatin1Char(' ') + unit, floor_label,
                          has_floor ? num(a / fl, 2) : QStringLiteral("—"),
                          print ? QStringLiteral("≤ 1.2") : QString()});
        }
    }

    // Starts the programs in turn within each round instead of one block after the other, so a
    // change in the machine's load during the long section touches all of them and not just one.
    // The medians are then taken for each program on its own.
    void run_startup_and_memory()
    {
        note(QStringLiteral("start-up and idle memory: %1 runs each of the bare tray and the agent (~25 s a pair)").arg(opt.runs));
        std::vector<double> bare_icon, bare_rss, icon, attempt, connect, rss;
        std::vector<double> bare_threads, threads;
        std::vector<double> floor_rss, floor_threads;
        std::vector<double> old_icon, old_attempt, old_rss;
        for (int i = 0; i < opt.runs; ++i) {
            const StartRun b = start_run(false);
            if (b.ok) {
                bare_icon.push_back(b.icon_ms);
                bare_rss.push_back(b.mem.rss_mb);
                bare_threads.push_back(b.mem.threads);
            }
            const StartRun f = start_run(false, QStringLiteral(BENCH_TLS_FLOOR), true);
            if (f.ok) {
                floor_rss.push_back(f.mem.rss_mb);
                floor_threads.push_back(f.mem.threads);
            }
            const StartRun a = start_run(true);
            // The thread names are noted once, from the first round, and only when all three
            // programs came up, so the lists can be compared.
            if (i == 0 && a.ok && b.ok && f.ok)
                notes << QStringLiteral("Threads when idle — agent: %1; TLS floor: %2; bare: %3.")
                             .arg(a.mem.thread_names.join(QStringLiteral(", ")), f.mem.thread_names.join(QStringLiteral(", ")),
                                  b.mem.thread_names.join(QStringLiteral(", ")));
            if (a.ok) {
                icon.push_back(a.icon_ms);
                attempt.push_back(a.attempt_ms);
                connect.push_back(a.connect_ms);
                rss.push_back(a.mem.rss_mb);
                threads.push_back(a.mem.threads);
            }
            if (!opt.baseline.isEmpty()) {
                const StartRun o = start_run(true, opt.baseline);
                if (o.ok) {
                    old_icon.push_back(o.icon_ms);
                    old_attempt.push_back(o.attempt_ms);
                    old_rss.push_back(o.mem.rss_mb);
                }
                note(QStringLiteral("  run %1 (baseline): icon %2 ms, attempt %3 ms, %4 MiB")
                         .arg(i + 1).arg(o.icon_ms, 0, 'f', 1).arg(o.attempt_ms, 0, 'f', 1).arg(o.mem.rss_mb, 0, 'f', 1));
            }
            // QString::arg fills the lowest number left in the text, not the next one in reading
            // order. The TLS floor is printed third but is %8, so its value has to stay the last
            // argument.
            note(QStringLiteral("  run %1: bare icon %2 ms, %3 MiB | TLS floor %8 MiB | agent icon %4 ms, attempt %5 ms, connected %6 ms, %7 MiB")
                     .arg(i + 1).arg(b.icon_ms, 0, 'f', 1).arg(b.mem.rss_mb, 0, 'f', 1).arg(a.icon_ms, 0, 'f', 1)
                     .arg(a.attempt_ms, 0, 'f', 1).arg(a.connect_ms, 0, 'f', 1).arg(a.mem.rss_mb, 0, 'f', 1)
                     .arg(f.mem.rss_mb, 0, 'f', 1));
        }
        // Without a good run of both the bare tray and the agent there is nothing to divide by or
        // to compare, so one failed row replaces all the figures. A missing TLS floor costs only
        // its own rows and cells.
        if (bare_icon.empty() || icon.empty()) {
            rows.append({QStringLiteral("Start-up / idle memory"), QStringLiteral("failed"), QString(), QString(), QString()});
            return;
        }
        const double bi = median(bare_icon), br = median(bare_rss);
        if (!floor_rss.empty()) {
            const double fr = median(floor_rss);
            rows.append({QStringLiteral("Idle memory: VmRSS 10 s after connecting, against the TLS floor (tray and menu, one keyring read, one wss:// connection)"),
                         num(median(rss), 1) + QStringLiteral(" MiB"), num(fr, 1) + QStringLiteral(" MiB"),
                         num(median(rss) / fr, 2), QStringLiteral("≤ 1.10")});
        } else {
            rows.append({QStringLiteral("Idle memory against the TLS floor"), QStringLiteral("failed"), QString(), QString(), QString()});
        }
        rows.append({QStringLiteral("Idle memory: VmRSS 10 s after connecting, against the bare tray (10 s after the icon)"),
                     num(median(rss), 1) + QStringLiteral(" MiB"), num(br, 1) + QStringLiteral(" MiB"),
                     num(median(rss) / br, 2), QString()});
        rows.append({QStringLiteral("Start-up: process start → tray icon shown"), num(median(icon), 1) + QStringLiteral(" ms"),
                     num(bi, 1) + QStringLiteral(" ms"), num(median(icon) / bi, 2), QStringLiteral("≤ 1.5")});
        // Divided by the time of the bare tray's icon, since the bare tray makes no connection of
        // its own: an attempt after 180 ms against an icon after 150 ms gives 1.20.
        rows.append({QStringLiteral("Start-up: process start → \"[WebSocket] Попытка установить соединение\""),
                     num(median(attempt), 1) + QStringLiteral(" ms"), num(bi, 1) + QStringLiteral(" ms (bare icon)"),
                     num(median(attempt) / bi, 2), QStringLiteral("≤ 1.5")});
        if (!old_icon.empty()) {
            rows.append({QStringLiteral("Baseline agent (before the changes): idle memory"), num(median(old_rss), 1) + QStringLiteral(" MiB"),
                         num(br, 1) + QStringLiteral(" MiB"), num(median(old_rss) / br, 2), QString()});
            rows.append({QStringLiteral("Baseline agent (before the changes): start → icon"), num(median(old_icon), 1) + QStringLiteral(" ms"),
                         num(bi, 1) + QStringLiteral(" ms"), num(median(old_icon) / bi, 2), QString()});
            rows.append({QStringLiteral("Baseline agent (before the changes): start → connection attempt line"),
                         num(median(old_attempt), 1) + QStringLiteral(" ms"), num(bi, 1) + QStringLiteral(" ms (bare icon)"),
                         num(median(old_attempt) / bi, 2), QString()});
        }
        rows.append({QStringLiteral("Start-up: process start → connected (TLS, server's view)"),
                     num(median(connect), 1) + QStringLiteral(" ms"), num(bi, 1) + QStringLiteral(" ms (bare icon)"),
                     num(median(connect) / bi, 2), QString()});
        rows.append({QStringLiteral("Threads when idle"), num(median(threads), 0),
                     (floor_threads.empty() ? QString() : num(median(floor_threads), 0) + QStringLiteral(" (TLS floor), "))
                         + num(median(bare_threads), 0) + QStringLiteral(" (bare)"),
                     floor_threads.empty() ? QString() : QStringLiteral("+%1").arg(median(threads) - median(floor_threads)),
                     QStringLiteral("+1 (connection thread)")});
    }

    // Wake-ups of an idle connected agent, per minute, beside a bare tray:
    // first with a server that never answers pings (the figure as measured
    // before the agent watched for pongs), then with one that answers each,
    // so the agent's pong watch runs as on a live server.
    void run_idle_wakeups()
    {
        const int secs = opt.idle_s;
        note(QStringLiteral("idle wake-ups: agent and bare tray side by side, %1 s with a server that never answers pings, "
                            "%1 s with one that does").arg(secs));
        if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20))
            return;
        // Given before the agent starts, so none of its first pings is answered and its watch for
        // pongs stays off through the whole first window.
        g_server.command(QStringLiteral("autopong off"));
        const int connected_before = g_server.connected;
        auto bare = spawn(QStringLiteral(BENCH_BARE_TRAY), {}, agent_env(QStringLiteral("idle-bare")), QProcess::nullDevice(),
                          QProcess::nullDevice());
        auto agent = spawn(opt.agent, {}, agent_env(QStringLiteral("idle-agent")), QProcess::nullDevice(),
                           QProcess::nullDevice());
        if (!bare || !agent || !wait_until([&] { return g_server.connected > connected_before; }, 30000, 10)) {
            rows.append({QStringLiteral("Idle wake-ups"), QStringLiteral("failed"), QString(), QString(), QString()});
            failed = true;
            return;
        }
        const int connection = g_server.last_connection;
        // Leaves the start-up work of both programs out of the counts.
        pause_ms(5000);

        struct Window {
            qint64 agent = 0, bare = 0;
            int pings = 0;
            QStringList agent_parts, bare_parts;
        };
        // Adds up by how much each thread's counter rose between two readings: 100 then 112 adds
        // 12. A thread that began in between counts from 0, and one that ended is left out, as
        // only the later reading is walked. Threads that did not wake are not listed in `parts`.
        auto total = [](const std::map<QString, qint64>& x0, const std::map<QString, qint64>& x1, QStringList* parts) {
            qint64 sum = 0;
            for (const auto& [k, v] : x1) {
                const auto it = x0.find(k);
                const qint64 d = v - (it == x0.end() ? 0 : it->second);
                sum += d;
                if (d > 0)
                    *parts << QStringLiteral("%1 %2").arg(k.section(QLatin1Char('#'), 0, 0)).arg(d);
            }
            return sum;
        };
        // Reads agent and bare tray in the same order at both ends, so the two windows are about
        // equally long although the readings follow one another.
        auto window = [&] {
            Window w;
            const auto a0 = wakeups(agent->processId()), b0 = wakeups(bare->processId());
            const int pings0 = g_server.pings;
            pause_ms(secs * 1000);
            const auto a1 = wakeups(agent->processId()), b1 = wakeups(bare->processId());
            w.pings = g_server.pings - pings0;
            w.agent = total(a0, a1, &w.agent_parts);
            w.bare = total(b0, b1, &w.bare_parts);
            return w;
        };
        // Has to come before the answered window: once a ping has been answered, the agent watches
        // for pongs and the silent case can no longer be measured on this connection.
        const Window silent = window();
        g_server.command(QStringLiteral("autopong on"));
        // The agent watches for pongs once one of its pings has been answered.
        const double last_ping = g_server.last_ping_at[connection];
        // Pings come every 20 s, so one has to arrive within a period plus 10 s to spare. A
        // timeout does not stop the section; the row then says that nothing was watched.
        const bool answered = wait_until([&] { return g_server.last_ping_at[connection] > last_ping; },
                                         int(PING_S * 1000) + 10000, 10);
        // Lets the first pong reach the agent before the second window opens.
        pause_ms(1000);
        const Window ponged = window();
        g_server.command(QStringLiteral("autopong off"));
        end_process(*agent);
        end_process(*bare);

        // With windows of 20 s each count stands for three a minute, so 7 switches print as 21.0.
        // Windows of whole minutes are printed without decimals.
        const double per_min = 60.0 / secs;
        const int prec = secs % 60 == 0 ? 0 : 1;
        auto add = [&](const Window& w, const QString& server, const QString& target) {
            // The growth column shows the difference and not a ratio, which stays meaningful when
            // the bare tray did not wake at all.
            rows.append({QStringLiteral("Idle wake-ups per minute: voluntary context switches, connected, %1 (pings sent: %2 in %3 s)")
                             .arg(server).arg(w.pings).arg(secs),
                         num(w.agent * per_min, prec), num(w.bare * per_min, prec) + QStringLiteral(" (bare)"),
                         signed_num((w.agent - w.bare) * per_min, prec), target});
        };
        add(ponged, answered ? QStringLiteral("server answering each ping with pong (the pong watch runs)")
                             : QStringLiteral("server answering pings, but no ping came in time: NOT WATCHED"),
            QStringLiteral("the pings' and their pongs' only"));
        add(silent, QStringLiteral("server never answering pings (as measured before the pong watch)"), QStringLiteral("the pings' only"));
        auto parts = [](const QStringList& p) { return p.isEmpty() ? QStringLiteral("none") : p.join(QStringLiteral(", ")); };
        notes << QStringLiteral("Idle wake-ups by thread in %1 s — server answering pings: agent: %2; bare: %3. Server never answering: agent: %4; bare: %5.")
                     .arg(QString::number(secs), parts(ponged.agent_parts), parts(ponged.bare_parts), parts(silent.agent_parts),
                          parts(silent.bare_parts));
    }

    // A dead link, each way it dies, against the plain agent at the product's
    // timings: seconds from the death to the agent's WARNING record, and from
    // that record to its next connection (the server's view). Deaths are
    // spread evenly over the ping period, since where a death falls against
    // the next ping is luck; the median is the middle one.
    enum class Death { hang, path, flow };
    struct DeathCase {
        Death death;
        bool pongs;   // the server answers every ping with "pong"
        QString what;
    };

    void run_dead_link()
    {
        // A hang needs only a command to the server, so it can be measured anywhere. The other
        // kinds drop packets and are skipped outside a private network namespace.
        const QList<DeathCase> cases{
            {Death::hang, true, QStringLiteral("the server hangs (it had answered every ping with pong; its system still acknowledges)")},
            {Death::path, true, QStringLiteral("the path goes dead (every packet on the server's port dropped), server answering pings")},
            {Death::flow, true, QStringLiteral("a NAT forgets the flow (only this connection's packets dropped), server answering pings")},
            {Death::path, false, QStringLiteral("the path goes dead, server never answering pings (the unacknowledged-data limit alone)")},
            {Death::flow, false, QStringLiteral("a NAT forgets the flow, server never answering pings (the unacknowledged-data limit alone)")},
        };
        note(QStringLiteral("dead link: %1 deaths of each of %2 kinds at the product's timings (about a minute each)")
                 .arg(opt.deaths).arg(cases.size()));
        const QString netns = private_netns_problem();
        if (!netns.isEmpty())
            note(QStringLiteral("  no packets dropped: ") + netns);
        for (const DeathCase& c : cases) {
            if (c.death != Death::hang && !netns.isEmpty()) {
                // "not measured" is a result and not a failure, so a machine without the namespace
                // can still end with status 0.
                rows.append({DEAD_LINK_FIGURE + c.what, QStringLiteral("not measured"),
                             QStringLiteral("needs a network namespace of its own (scripts/bench runs the driver in one): ") + netns,
                             QString(), QStringLiteral("≤ 60 s")});
                continue;
            }
            run_death_case(c);
        }
        g_server.command(QStringLiteral("autopong off"));
    }

    // Uses one agent for all deaths of a case. Each round waits for the chosen moment, kills the
    // newest connection, waits for the agent's record and then for its next connection, which is
    // the one the following round kills.
    void run_death_case(const DeathCase& c)
    {
        const QString figure = DEAD_LINK_FIGURE + c.what;
        const double bound = PING_S + (c.pongs ? PONG_LIMIT_S : UNACKED_LIMIT_S);
        const QString bound_text = QStringLiteral("%1 s at worst by design (next ping ≤ %2 s + %3 %4 s)")
                                       .arg(bound).arg(PING_S).arg(c.pongs ? QStringLiteral("pong limit") : QStringLiteral("unacknowledged-data limit"))
                                       .arg(c.pongs ? PONG_LIMIT_S : UNACKED_LIMIT_S);
        const QString name = QStringLiteral("deadlink-%1").arg(++run_counter);
        const QString log_path = scratch.filePath(name + QStringLiteral("/agent.log"));
        // Set before the agent starts, so its first ping already meets the behaviour under test.
        g_server.command(c.pongs ? QStringLiteral("autopong on") : QStringLiteral("autopong off"));
        if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20))
            note(QStringLiteral("a red icon is still on the screen"));
        const int connected_before = g_server.connected;
        auto agent = spawn(opt.agent, {}, agent_env(name), QProcess::nullDevice(), scratch.filePath(name + QStringLiteral(".err")));
        // Ends the case: the agent is stopped, the reason becomes the row, and `failed` is set
        // here because main recognises only the bare word "failed" in a row.
        auto fail = [&](const QString& why) {
            note(QStringLiteral("  ") + why);
            if (agent)
                end_process(*agent);
            rows.append({figure, why, bound_text, QString(), QStringLiteral("≤ 60 s")});
            failed = true;
        };
        if (!agent || !wait_until([&] { return g_server.connected > connected_before; }, 30000, 10))
            return fail(QStringLiteral("failed: the agent did not connect"));

        // -1 differs from the size of an empty or missing log, which is 0, so the first call reads
        // the log in any case. Later calls read it only when its size has changed.
        qint64 log_size = -1;
        QList<QByteArray> records;
        auto read_records = [&] {
            const qint64 size = QFileInfo(log_path).size();
            if (size == log_size)
                return;
            log_size = size;
            // The list is rebuilt from the whole log on each change. Each record is cut after
            // "[WebSocket] ", which is 12 characters long, so what stands before it in the line
            // does not keep equal records apart when they are counted.
            records.clear();
            for (const QByteArray& line : read_all(log_path).split('\n'))
                if (line.contains(GAVE_UP_LINE))
                    records << line.mid(line.indexOf("[WebSocket] ") + 12);
        };

        PacketDrop drop;
        std::vector<double> noticed, back;
        std::map<QString, int> said;   // the records, counted
        for (int i = 0; i < opt.deaths; ++i) {
            const int connection = g_server.last_connection;
            // The pings run from the connection on; a server that answers them is
            // watched once it has answered one.
            double anchor = g_server.connected_at[connection];
            if (c.pongs) {
                if (!wait_until([&] { return g_server.last_ping_at.count(connection) > 0; }, int(PING_S * 1000) + 10000, 5))
                    return fail(QStringLiteral("failed: no ping on the connection"));
                anchor = g_server.last_ping_at[connection];
            }
            // Puts each death in the middle of its share of the ping period. Three deaths fall
            // 3.3, 10 and 16.7 s after the anchor, a single one after 10 s.
            const double due = anchor + PING_S * (i + 0.5) / opt.deaths;
            // A moment that has already passed becomes a pause of zero instead of a negative one.
            pause_ms(qMax(0, int((due - epoch_s()) * 1000)));

            // The log is read right before the death, so only records written after it can raise
            // the count that is waited for.
            read_records();
            const int records_before = records.size();
            const int connected_then = g_server.connected;
            QString error;
            if (c.death == Death::hang) {
                g_server.command(QStringLiteral("hang %1").arg(connection));
            } else if (c.death == Death::path) {
                error = drop.drop_port(BENCH_PORT);
            } else {
                // Looked up in every round, since each reconnect gives the agent a new local port.
                const quint16 port = agent_port(agent->processId());
                error = port ? drop.drop_port(port) : QStringLiteral("the agent's connection is not among its sockets");
            }
            // Taken after the command or the nft call has returned, when the link is already dead.
            const double death = epoch_s();
            if (!error.isEmpty())
                return fail(QStringLiteral("failed: ") + error);
            if (!wait_until([&] { read_records(); return records.size() > records_before; }, NOTICE_LIMIT_MS, 5))
                return fail(QStringLiteral("not noticed within %1 s").arg(NOTICE_LIMIT_MS / 1000));
            const double seen = epoch_s();
            // The rule covers the server's port, so a new connection would be dropped as well. For
            // a forgotten flow the rule can stay until the agent is back, because the new
            // connection comes from another port.
            if (c.death == Death::path)
                drop.clear();   // the network comes back
            if (!wait_until([&] { return g_server.connected > connected_then; }, 60000, 5))
                return fail(QStringLiteral("noticed after %1 s, then not connected again within 60 s").arg(num(seen - death, 1)));
            // Removes the rule of a forgotten flow before the next round adds its own.
            drop.clear();
            noticed.push_back(seen - death);
            back.push_back(g_server.connected_at[g_server.last_connection] - seen);
            // The first record after this death; it exists, since the wait above ended only when
            // the list had grown past `records_before`.
            ++said[QString::fromUtf8(records.at(records_before))];
            note(QStringLiteral("  run %1: died %2 s after the %3, noticed %4 s later, connected again %5 s after that")
                     .arg(i + 1).arg(num(death - anchor, 1), c.pongs ? QStringLiteral("answered ping") : QStringLiteral("connection"),
                                     num(noticed.back(), 1), num(back.back(), 1)));
        }
        end_process(*agent);

        // Needs at least one death in the list. main raises --deaths to 1 or more for this, and a
        // round that fails has already left the method.
        const auto [lo, hi] = std::minmax_element(noticed.begin(), noticed.end());
        rows.append({figure,
                     num(median(noticed), 1) + QStringLiteral(" s") + (noticed.size() > 1 ? QStringLiteral(" (%1–%2)").arg(num(*lo, 1), num(*hi, 1)) : QString()),
                     bound_text, QStringLiteral("connected again %1 s after the record").arg(num(median(back), 1)), QStringLiteral("≤ 60 s")});
        QStringList texts;
        for (const auto& [text, n] : said)
            texts << QStringLiteral("\"%1\" ×%2").arg(text).arg(n);
        notes << QStringLiteral("Dead link, %1: the record was %2.").arg(c.what, texts.join(QStringLiteral(", ")));
    }

    // Labels of the burst: distinct 464x320 greyscale PNGs, and the MD5 of the
    // PNG the agent writes for each (the same decode and encode).
    QStringList expected;
    // Filled by make_labels and read by burst_floor_rate, so the floor works on the same labels as
    // the agent. The decoding from base64 is part of the floor's time.
    QList<QByteArray> label_b64;
    QString label_dir;

    // The floor of a burst, run right after it: the same 1,000 labels through
    // fromBase64 + QImage::fromData + PNG save, one after another.
    double burst_floor_rate()
    {
        const QString path = scratch.filePath(QStringLiteral("floor.png"));
        QElapsedTimer t;
        t.start();
        for (const QByteArray& b64 : std::as_const(label_b64))
            QImage::fromData(QByteArray::fromBase64(b64)).save(path, "PNG");
        // Labels per second: 1,000 labels in 2 s give 500.
        return label_b64.size() / (t.nsecsElapsed() / 1e9);
    }

    void make_labels()
    {
        label_dir = scratch.filePath(QStringLiteral("labels"));
        QDir().mkpath(label_dir);
        // The numbers in the file names are padded to four digits, so the order of the names is
        // the order of `expected`, which the burst's order check relies on. The seeds 1000 to 1999
        // do not overlap those of the steady and flood sections.
        for (int i = 0; i < 1000; ++i) {
            const QByteArray png = png_bytes(label_image(464, 320, LabelKind::Grey, 1000 + i));
            QFile f(QStringLiteral("%1/label-%2.png").arg(label_dir).arg(i, 4, 10, QLatin1Char('0')));
            f.open(QIODevice::WriteOnly);
            f.write(png);
            label_b64 << png.toBase64();
            expected << QString::fromLatin1(
                QCryptographicHash::hash(png_bytes(QImage::fromData(png)), QCryptographicHash::Md5).toHex());
        }
    }

    // One agent goes through all phases: ten labels to warm up, the timed bursts, more bursts up
    // to the number of labels wanted, then the forced reconnects. Memory, threads and descriptors
    // are sampled between the phases, so growth can be told apart by its cause.
    void run_burst_and_growth()
    {
        note(QStringLiteral("burst and growth: %1 timed bursts of 1,000 labels, %2 labels in all, %3 forced reconnects")
                 .arg(opt.bursts).arg(opt.labels).arg(opt.reconnects));
        make_labels();
        QProcessEnvironment e = agent_env(QStringLiteral("hooks"));
        const QString record_path = scratch.filePath(QStringLiteral("hooks/prints.txt"));
        const QString open_record = scratch.filePath(QStringLiteral("hooks/opened.txt"));
        e.insert(QStringLiteral("ZELVIK_BENCH_PREVIEW"), scratch.filePath(QStringLiteral("hooks/last_sticker.png")));
        e.insert(QStringLiteral("ZELVIK_BENCH_PRINT_RECORD"), record_path);
        // 10 ms instead of the usual 5 s, so that a thousand reconnects do not take more than an
        // hour of pure waiting.
        e.insert(QStringLiteral("ZELVIK_BENCH_RECONNECT_MS"), QStringLiteral("10"));
        e.insert(QStringLiteral("ZELVIK_BENCH_OPEN_RECORD"), open_record);
        // Far above the size of a burst, so labels that wait for the main thread are not refused
        // and each one can be checked against `expected`.
        e.insert(QStringLiteral("ZELVIK_BENCH_BACKLOG"), QStringLiteral("100000"));
        if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20))
            return;
        const int connected_before = g_server.connected;
        auto agent = spawn(opt.agent_hooks, {}, e, QProcess::nullDevice(),
                           scratch.filePath(QStringLiteral("hooks.err")));
        if (!agent || !wait_until([&] { return g_server.connected > connected_before; }, 30000, 10)) {
            rows.append({QStringLiteral("Burst / growth"), QStringLiteral("failed"), QString(), QString(), QString()});
            return;
        }
        pause_ms(1000);

        // The record, read incrementally.
        QFile record(record_path);
        QList<QByteArray> lines;
        QByteArray partial;
        // The record appears only once the agent has opened it, so opening is tried again until it
        // works. The file then stays open and each call reads just what was added, keeping an
        // unfinished line in `partial`.
        auto read_record = [&] {
            if (!record.isOpen() && !record.open(QIODevice::ReadOnly))
                return;
            partial += record.readAll();
            int nl;
            while ((nl = partial.indexOf('\n')) >= 0) {
                lines << partial.left(nl);
                partial.remove(0, nl + 1);
            }
        };
        int printed = 0;       // labels sent so far
        bool in_order = true;
        QString order_note;
        // Sends n labels (the label files in turn) and waits for their prints.
        auto burst = [&](int n, double* seconds) {
            const int first = lines.size();
            // Taken before the command goes out, so the time for sending and reading the labels
            // belongs to the burst.
            const double t0 = epoch_s();
            g_server.command(QStringLiteral("burst %1 %2").arg(n).arg(label_dir));
            const bool done = wait_until([&] { read_record(); return lines.size() >= first + n; }, 600000, 20);
            if (!done) {
                note(QStringLiteral("burst of %1: only %2 prints recorded").arg(n).arg(lines.size() - first));
                in_order = false;
                return false;
            }
            for (int i = 0; i < n; ++i) {
                const QByteArray md5 = lines.at(first + i).split(' ').value(1);
                // Every burst starts again with the first label, so print i has to match label i,
                // modulo the number of labels. Only the first mismatch is described, since one
                // lost label shifts all that follow.
                if (in_order && QString::fromLatin1(md5) != expected.at(i % expected.size())) {
                    in_order = false;
                    order_note = QStringLiteral("label %1 of a burst of %2 is not the one sent").arg(i).arg(n);
                }
            }
            // Ends at the time the agent wrote beside its last print, not when the driver noticed
            // it, so the 20 ms polling step does not enter the rate.
            if (seconds)
                *seconds = lines.at(first + n - 1).split(' ').value(0).toDouble() - t0;
            printed += n;
            return true;
        };

        // The first ten labels make the agent allocate what any printing needs. The starting
        // sample is taken after them, so those one-time costs do not show as growth.
        if (!burst(10, nullptr))
            return;
        pause_ms(SETTLE_MS);
        const ProcSample after10 = sample(agent->processId());
        QStringList curve{num(after10.rss_mb, 1)};

        std::vector<double> rates, floor_rates;
        for (int i = 0; i < opt.bursts; ++i) {
            double s = 0;
            if (!burst(1000, &s))
                return;
            rates.push_back(1000.0 / s);
            // Measured right after the burst it belongs to, so both rates come from about the same
            // state of the machine.
            floor_rates.push_back(burst_floor_rate());
            pause_ms(SETTLE_MS);
            curve << num(sample(agent->processId()).rss_mb, 1);
            note(QStringLiteral("  burst %1: 1,000 labels in %2 s; floor %3 labels/s").arg(i + 1).arg(s, 0, 'f', 2)
                     .arg(floor_rates.back(), 0, 'f', 0));
        }
        // The ten warm-up labels come on top of the number asked for. In a full run 3,010 labels
        // are done here and seven more bursts of 1,000 lead to 10,010; in a smoke run the single
        // timed burst is already past the goal of 60.
        while (printed < opt.labels + 10) {
            if (!burst(qMin(1000, opt.labels + 10 - printed), nullptr))
                return;
            pause_ms(SETTLE_MS);
            curve << num(sample(agent->processId()).rss_mb, 1);
        }
        notes << QStringLiteral("VmRSS (MiB) after 10 labels, then 3 s after each burst of 1,000: ") + curve.join(QStringLiteral(", ")) + QLatin1Char('.');
        const ProcSample after_labels = sample(agent->processId());

        QElapsedTimer rt;
        rt.start();
        int reconnected = 0;
        // Each drop waits until the agent is back before the next one, so every command meets a
        // live connection. The first one that does not come back ends the loop, and the average
        // covers those that did.
        for (int i = 0; i < opt.reconnects; ++i) {
            const int c = g_server.connected;
            g_server.command(QStringLiteral("drop"));
            if (!wait_until([&] { return g_server.connected > c; }, 20000, 1)) {
                note(QStringLiteral("the agent did not reconnect after drop %1").arg(i + 1));
                break;
            }
            ++reconnected;
        }
        const double per_reconnect = reconnected ? rt.elapsed() / double(reconnected) : 0;
        pause_ms(SETTLE_MS);
        const ProcSample after_reconnects = sample(agent->processId());
        end_process(*agent);

        const double floor_rate = median(floor_rates);
        const double rate = median(rates);
        rows.append({QStringLiteral("Burst: 1,000 distinct 464x320 grey labels, server → last PNG written (in order: %1)")
                         .arg(in_order ? QStringLiteral("yes") : QStringLiteral("NO")),
                     num(rate, 0) + QStringLiteral(" labels/s"),
                     floor_rate > 0 ? num(floor_rate, 0) + QStringLiteral(" labels/s (print floor, run after each burst)") : QStringLiteral("—"),
                     floor_rate > 0 ? num(floor_rate / rate, 2) : QStringLiteral("—"), QStringLiteral("≤ 1.5")});
        if (!in_order) {
            notes << QStringLiteral("Burst order: ") + order_note;
            failed = true;   // a label lost or out of order is a broken agent, not a figure
        }
        rows.append({QStringLiteral("Growth (bursts, information): VmRSS after 10 → after %1 labels → after %2 reconnects")
                         .arg(printed).arg(reconnected),
                     QStringLiteral("%1 → %2 → %3 MiB").arg(num(after10.rss_mb, 1), num(after_labels.rss_mb, 1),
                                                            num(after_reconnects.rss_mb, 1)),
                     QString(), QStringLiteral("%1 / %2 MiB").arg(signed_num(after_labels.rss_mb - after10.rss_mb, 2),
                                                                 signed_num(after_reconnects.rss_mb - after_labels.rss_mb, 2)),
                     QString()});
        rows.append({QStringLiteral("Growth: threads, same points"),
                     QStringLiteral("%1 → %2 → %3").arg(after10.threads).arg(after_labels.threads).arg(after_reconnects.threads),
                     QString(), QString(), QStringLiteral("flat")});
        rows.append({QStringLiteral("Growth: open file descriptors, same points"),
                     QStringLiteral("%1 → %2 → %3").arg(after10.fds).arg(after_labels.fds).arg(after_reconnects.fds),
                     QString(), QString(), QStringLiteral("flat")});
        rows.append({QStringLiteral("Forced reconnect (drop → connected again, 10 ms delay build)"),
                     num(per_reconnect, 1) + QStringLiteral(" ms"), QString(), QString(), QString()});
    }

    // Growth at a packing line's pace: distinct labels one at a time at a
    // steady rate, each made when it is sent. Both samples are taken right
    // after a print in the same steady flow, so the allocator is in the same
    // state at both; only what the labels leave behind shows.
    void run_steady_growth()
    {
        const int n = opt.steady_labels;
        const double rate = opt.steady_rate;
        // With 10,000 labels at 20/s the warm-up is 200 labels. The smoke run's 250 labels at
        // 100/s give 125, because half of the labels is the upper limit.
        const int warmup = qMin(n / 2, int(rate * 10));   // 10 s of labels
        note(QStringLiteral("steady growth: %1 distinct labels at %2/s (%3 s)").arg(n).arg(rate).arg(n / rate, 0, 'f', 0));
        QProcessEnvironment e = agent_env(QStringLiteral("steady"));
        const QString dir = scratch.filePath(QStringLiteral("steady"));
        const QString record_path = dir + QStringLiteral("/prints.txt");
        e.insert(QStringLiteral("ZELVIK_BENCH_PREVIEW"), dir + QStringLiteral("/last_sticker.png"));
        e.insert(QStringLiteral("ZELVIK_BENCH_PRINT_RECORD"), record_path);
        if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20))
            return;
        const int connected_before = g_server.connected;
        auto agent = spawn(opt.agent_hooks, {}, e, QProcess::nullDevice(), scratch.filePath(QStringLiteral("steady.err")));
        if (!agent || !wait_until([&] { return g_server.connected > connected_before; }, 30000, 10)) {
            rows.append({QStringLiteral("Growth (steady)"), QStringLiteral("failed"), QString(), QString(), QString()});
            return;
        }
        pause_ms(1000);

        QFile record(record_path);
        int recorded = 0;
        auto read_record = [&] {
            if (!record.isOpen() && !record.open(QIODevice::ReadOnly))
                return;
            recorded += int(record.readAll().count('\n'));
        };
        auto wait_printed = [&](int count) { return wait_until([&] { read_record(); return recorded >= count; }, 60000, 1); };
        QElapsedTimer t;
        t.start();
        int sent = 0;
        double late_ms = 0;   // how far the sender fell behind its schedule at worst
        ProcSample warm;
        QStringList curve;
        while (sent < n) {
            // Computed from the label's number and not from the previous send, so a late label
            // does not push back all later ones: at 20/s label 100 is due 5,000 ms after the
            // start.
            const double due_ms = sent * 1000.0 / rate;
            while (t.nsecsElapsed() / 1e6 < due_ms) {
                g_server.poll();
                read_record();
                QThread::msleep(1);
            }
            late_ms = qMax(late_ms, t.nsecsElapsed() / 1e6 - due_ms);
            // Eight names are used in turn, so a file is overwritten only seven labels after its
            // own, and the folder does not grow with the run.
            const QString path = dir + QStringLiteral("/label-%1.png").arg(sent % 8);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(png_bytes(label_image(464, 320, LabelKind::Grey, 50000 + sent))) < 0) {
                note(QStringLiteral("cannot write ") + path);
                break;
            }
            // Writes out what QFile still buffers. Without this the server could be told to send a
            // file that is not complete on disk.
            f.close();
            g_server.command(QStringLiteral("print ") + path);
            ++sent;
            // Samples after the warm-up and after every tenth of the labels, which is every 1,000
            // in a full run. qMax keeps the divisor at 1 or more when there are fewer than ten
            // labels.
            if (sent == warmup || sent % qMax(1, n / 10) == 0) {
                // Waits until everything sent so far is printed, so no label is still waiting in
                // the agent when its memory is read.
                if (!wait_printed(sent)) {
                    note(QStringLiteral("steady: only %1 of %2 labels printed").arg(recorded).arg(sent));
                    break;
                }
                const ProcSample now = sample(agent->processId());
                if (sent == warmup)
                    warm = now;
                curve << QStringLiteral("%1: %2").arg(sent).arg(num(now.rss_mb, 1));
            }
        }
        // When the loop broke off early the first test already fails, so there is no further wait
        // for prints of labels that were never sent.
        const bool all = sent == n && wait_printed(n);
        const ProcSample last = sample(agent->processId());
        pause_ms(SETTLE_MS);
        const ProcSample settled = sample(agent->processId());
        end_process(*agent);
        notes << QStringLiteral("Growth (steady), VmRSS (MiB) after so many labels: %1; %2 s after the last: %3. "
                                "Threads %4 → %5, file descriptors %6 → %7; the sender fell behind its schedule by %8 ms at most.")
                     .arg(curve.join(QStringLiteral(", ")), QString::number(SETTLE_MS / 1000), num(settled.rss_mb, 1))
                     .arg(warm.threads).arg(last.threads).arg(warm.fds).arg(last.fds).arg(late_ms, 0, 'f', 0);
        if (!all)
            failed = true;
        rows.append({QStringLiteral("Growth (steady): VmRSS after a warm-up of %1 labels → after %2 distinct labels, one at a time at %3/s%4 (all printed: %5)")
                         .arg(warmup).arg(n).arg(rate)
                         .arg(n < 10000 ? QStringLiteral(", quick pass: fewer labels") : QString(),
                              all ? QStringLiteral("yes") : QStringLiteral("NO")),
                     QStringLiteral("%1 → %2 MiB").arg(num(warm.rss_mb, 1), num(last.rss_mb, 1)), QString(),
                     signed_num(last.rss_mb - warm.rss_mb, 2) + QStringLiteral(" MiB"),
                     QStringLiteral("≤ +1 MiB")});
    }

    // A broken or hostile server: first invalid messages of 4 KiB as fast as
    // it sends them (what the log grows by), then distinct labels far faster
    // than they print (what waits in memory, what is refused, and how soon a
    // label after the flood comes out). The agent is the one with the hooks,
    // at the product's bounds.
    void run_flood()
    {
        const int flood_ms = opt.smoke ? 3000 : opt.quick ? 65000 : 130000;
        const int labels = opt.smoke ? 700 : 22000;
        note(QStringLiteral("flood: invalid messages for %1 s, then %2 distinct labels at once").arg(flood_ms / 1000).arg(labels));
        const QString dir = scratch.filePath(QStringLiteral("flood"));
        QProcessEnvironment e = agent_env(QStringLiteral("flood"));
        const QString record_path = dir + QStringLiteral("/prints.txt");
        const QString log_path = dir + QStringLiteral("/agent.log");
        e.insert(QStringLiteral("ZELVIK_BENCH_PREVIEW"), dir + QStringLiteral("/last_sticker.png"));
        e.insert(QStringLiteral("ZELVIK_BENCH_PRINT_RECORD"), record_path);
        const QString label_files = dir + QStringLiteral("/labels");
        QDir().mkpath(label_files);
        qint64 label_bytes = 0;
        // The first eight labels make up the flood. The ninth lies outside their folder, so it is
        // not part of the burst and can be sent alone afterwards to see how soon the agent prints
        // again.
        for (int i = 0; i < 9; ++i) {
            QFile f(i < 8 ? QStringLiteral("%1/label-%2.png").arg(label_files).arg(i) : dir + QStringLiteral("/after.png"));
            const QByteArray png = png_bytes(label_image(464, 320, LabelKind::Grey, 7000 + i));
            label_bytes = png.size();
            if (!f.open(QIODevice::WriteOnly) || f.write(png) != png.size()) {
                note(QStringLiteral("cannot write ") + f.fileName());
                return;
            }
        }
        std::unique_ptr<QProcess> agent;
        // Called for each of the two halves of the section. The second call ends the first agent
        // but keeps its folder, so the log and the print record go on growing, and the counts
        // below are taken relative to their earlier values.
        auto start_agent = [&] {
            if (agent)
                end_process(*agent);
            if (!wait_until([&] { return screen.red_pixels() == 0; }, 10000, 20))
                return false;
            const int connected_before = g_server.connected;
            agent = spawn(opt.agent_hooks, {}, e, QProcess::nullDevice(), scratch.filePath(QStringLiteral("flood.err")));
            if (!agent || !wait_until([&] { return g_server.connected > connected_before; }, 30000, 10)) {
                rows.append({QStringLiteral("Flood"), QStringLiteral("failed"), QString(), QString(), QString()});
                return false;
            }
            pause_ms(1000);
            return true;
        };
        if (!start_agent())
            return;
        // A marker the agent logs on its main thread once the connection
        // thread has read everything sent before it.
        int markers = 0;
        // Sends a numbered update and waits until its number shows up in the agent's log. The
        // numbers rise, so a new marker is not found in older lines: a log that holds "flood-1"
        // does not yet contain "flood-10".
        auto drained = [&](int timeout_ms) {
            const QByteArray marker = QStringLiteral("версии: flood-%1").arg(++markers).toUtf8();
            g_server.command(QStringLiteral("update flood-%1").arg(markers));
            return wait_until([&] { return read_all(log_path).contains(marker); }, timeout_ms, 50);
        };

        // 1. Invalid messages.
        const QString bad = QStringLiteral("{") + QString(4096, QLatin1Char('x'));
        const qint64 log_before = QFileInfo(log_path).size();
        QElapsedTimer t;
        t.start();
        qint64 sent = 0;
        bool read_everything = true;
        // In steps the agent has read through (its marker logged), so the
        // server's send buffer never holds more than one step: as fast as
        // the agent takes them, no faster.
        const int step = opt.smoke ? 5000 : 40000;
        // The time is checked between steps only, so the flood runs somewhat longer than planned
        // and the real duration is used for the rates. A step that is not read through within five
        // minutes ends it.
        while (read_everything && t.elapsed() < flood_ms) {
            g_server.command(QStringLiteral("flood %1 ").arg(step) + bad);
            sent += step;
            read_everything = drained(300000);
        }
        const double seconds = t.nsecsElapsed() / 1e9;
        const qint64 growth = QFileInfo(log_path).size() - log_before;
        // Log growth scaled to an hour: 130,000 bytes in 130 s are 1,000 bytes a second, or 3.6
        // MB/h.
        const double mb_per_hour = growth / seconds * 3600 / 1e6;
        // What the log would grow by if each message left a record with its whole text and about
        // 80 bytes around it; shown in the table for comparison.
        const double unbounded_mb_per_hour = sent * (4096.0 + 80) / seconds * 3600 / 1e6;
        rows.append({QStringLiteral("Flood: invalid 4 KiB messages for %1 s as fast as the server sends them (%2 messages; "
                                    "all read: %3): agent.log growth")
                         .arg(seconds, 0, 'f', 0).arg(sent)
                         .arg(read_everything ? QStringLiteral("yes") : QStringLiteral("NO")),
                     QStringLiteral("%1 KiB = %2 MB/h").arg(growth / 1024).arg(num(mb_per_hour, 2)), QString(),
                     QStringLiteral("one record each: %1 MB/h").arg(num(unbounded_mb_per_hour, 0)),
                     QStringLiteral("a few MB/h")});
        if (!read_everything)
            failed = true;

        // 2. Labels faster than they print, on a fresh agent: what the
        // messages above left in its buffers does not blur the figure.
        const ProcSample after_messages = sample(agent->processId());
        notes << QStringLiteral("Flood: VmRSS of the agent after the invalid messages: %1 MiB (up to one step of %2 "
                                "messages, %3 MB, may sit in the connection's receive buffer meanwhile).")
                     .arg(num(after_messages.rss_mb, 1)).arg(step).arg(step * 4.1 / 1000, 0, 'f', 0);
        if (!start_agent())
            return;
        QFile record(record_path);
        int printed = 0;
        auto read_record = [&] {
            if (!record.isOpen() && !record.open(QIODevice::ReadOnly))
                return;
            printed += int(record.readAll().count('\n'));
        };
        pause_ms(SETTLE_MS);
        read_record();
        // The record is opened for appending and shared by both agents of this section, so the
        // prints are counted from here.
        const int printed_before = printed;
        const ProcSample before = sample(agent->processId());
        double peak_mb = before.rss_mb;
        const int oks = g_server.oks;
        g_server.command(QStringLiteral("burst %1 %2").arg(labels).arg(label_files));
        const bool burst_sent = wait_until([&] {
            // Sampled inside the condition, so the peak is looked for on every round while the
            // labels pour in. The second loop below goes on with it while the agent prints what is
            // waiting.
            peak_mb = qMax(peak_mb, sample(agent->processId()).rss_mb);
            return g_server.oks > oks;
        }, 600000, 20);
        // The marker follows the labels on the same connection, so once it is logged the agent has
        // received them all. Without the server's ok it is not sent.
        const bool burst_read = burst_sent && drained(600000);
        // Printing ends when the record stops growing.
        int last = -1;
        // Goes on in spans of 2 s until one passes without a new line in the record. `last` starts
        // at -1, so at least one span is run.
        while (burst_read && printed != last) {
            last = printed;
            wait_until([&] {
                peak_mb = qMax(peak_mb, sample(agent->processId()).rss_mb);
                read_record();
                return false;
            }, 2000, 20);
        }
        const int flood_printed = printed - printed_before;
        QElapsedTimer after;
        after.start();
        g_server.command(QStringLiteral("print %1/after.png").arg(dir));
        // Waits for one print beyond those of the flood. The label is sent only after printing has
        // come to rest, so a further line belongs to it.
        const bool after_printed = wait_until([&] { read_record(); return printed > printed_before + flood_printed; }, 60000, 1);
        const double after_s = after.nsecsElapsed() / 1e9;
        pause_ms(SETTLE_MS);
        const ProcSample settled = sample(agent->processId());
        int refused_records = 0;
        for (const QByteArray& line : read_all(log_path).split('\n'))
            refused_records += line.contains(QStringLiteral("Этикетка не напечатана: уже ждут печати").toUtf8()) ? 1 : 0;
        end_process(*agent);
        // Labels that did not come out are counted as refused: the number sent minus the number
        // printed.
        notes << QStringLiteral("Flood: %1 distinct labels of %2 KiB at once: %3 printed, %4 refused (%5 of them with a "
                                "record of their own, the rest counted in the minute's summary).")
                     .arg(labels).arg(label_bytes / 1024).arg(flood_printed).arg(labels - flood_printed).arg(refused_records);
        rows.append({QStringLiteral("Flood: %1 distinct labels at once: VmRSS before → peak → %2 s after (printed %3, refused %4)")
                         .arg(labels).arg(SETTLE_MS / 1000).arg(flood_printed).arg(labels - flood_printed),
                     QStringLiteral("%1 → %2 → %3 MiB").arg(num(before.rss_mb, 1), num(peak_mb, 1), num(settled.rss_mb, 1)),
                     QString(), signed_num(peak_mb - before.rss_mb, 1) + QStringLiteral(" MiB at peak"),
                     QStringLiteral("bounded")});
        rows.append({QStringLiteral("Flood: a label sent after it → printed"),
                     after_printed ? num(after_s, 2) + QStringLiteral(" s") : QStringLiteral("failed"), QString(), QString(),
                     QStringLiteral("seconds")});
        if (!burst_read || !after_printed)
            failed = true;
    }

    // Read when the Bench object is made, before the desktop or any program runs, so it shows the
    // load the bench did not cause itself. table() reads the value again for the end.
    QString load_at_start = load_average();
    static QString load_average()
    {
        // The first three fields are the averages: "0.52 0.58 0.59 1/467 12345" gives "0.52 0.58
        // 0.59".
        return QString::fromLatin1(read_all(QStringLiteral("/proc/loadavg")).split(' ').mid(0, 3).join(' '));
    }

    QString machine() const
    {
        QString cpu;
        for (const QByteArray& line : read_all(QStringLiteral("/proc/cpuinfo")).split('\n'))
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        // In kB, so dividing by 1024 twice gives GiB: 16777216 becomes 16.0.
        const qint64 mem = status_field(read_all(QStringLiteral("/proc/meminfo")), "MemTotal:");
        return QStringLiteral("%1, %2 cores, %3 GiB RAM, %4 (kernel %5), Qt %6")
            .arg(cpu).arg(QThread::idealThreadCount()).arg(mem / 1024.0 / 1024.0, 0, 'f', 1)
            .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(), QString::fromLatin1(qVersion()));
    }

    // Builds the whole report as Markdown: two lines about the machine and the run, the table, and
    // the notes as paragraphs below it. It is called after the last section, since it shows
    // whatever rows and notes have been gathered by then.
    QString table() const
    {
        QString t;
        t += QStringLiteral("Machine: %1; load average at the start %2, at the end %3\n")
                 .arg(machine(), load_at_start, load_average());
        t += QStringLiteral("Run: %1, %2; medians of %3 start-up runs, %4 micro-benchmark runs, %5 bursts, %6 dead links of each kind; token %7\n\n")
                 .arg(QDateTime::currentDateTime().toString(Qt::ISODate), opt.quick ? QStringLiteral("--quick") : QStringLiteral("full"))
                 .arg(opt.runs).arg(opt.quick ? 11 : 31).arg(opt.bursts).arg(opt.deaths)
                 .arg(opt.token_in_file ? QStringLiteral("in config.json") : QStringLiteral("in the Secret Service"));
        t += QStringLiteral("| Figure | Agent | Floor | Ratio / growth | Target |\n|---|---|---|---|---|\n");
        // All cells are passed in one call, so the placeholders are filled together. With a chain
        // of single calls, a cell whose text holds a percent sign and a digit would be changed by
        // the next one.
        for (const Row& r : rows)
            t += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n").arg(r.figure, r.agent, r.floor, r.ratio, r.target);
        for (const QString& n : notes)
            t += QStringLiteral("\n") + n + QLatin1Char('\n');
        return t;
    }
};

} // namespace

// Ends with 2 for a wrong command line, with 1 when the set-up or a figure failed, and with 0
// otherwise. A figure that misses its target does not change the status.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Bench b;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--quick") {
            b.opt.quick = true;
            b.opt.runs = 3;
            b.opt.idle_s = 20;
            b.opt.bursts = 1;
            b.opt.deaths = 1;
            b.opt.labels = 2000;
            b.opt.reconnects = 200;
            b.opt.steady_labels = 2000;
        } else if (a == "--smoke") {
            // The test run's check that every section still runs end to end:
            // one of everything, figures meaningless. The dead links run at the
            // product's timings (minutes), so they come only with --only.
            b.opt.smoke = true;
            b.opt.runs = 1;
            b.opt.idle_s = 2;
            b.opt.bursts = 1;
            b.opt.deaths = 1;
            b.opt.labels = 50;
            b.opt.reconnects = 3;
            b.opt.steady_labels = 250;
            b.opt.steady_rate = 100;
        } else if (a == "--runs" && i + 1 < argc) {
            b.opt.runs = std::atoi(argv[++i]);
        } else if (a == "--deaths" && i + 1 < argc) {
            // At least one, because run_death_case divides by this number and takes the smallest
            // and largest of its results.
            b.opt.deaths = qMax(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            // The names are compared as they stand, without trimming, so "micro, idle" would not
            // run the idle section, and a name that matches no section is passed over.
            b.opt.only = QString::fromLatin1(argv[++i]).split(QLatin1Char(','));
        } else if (a == "--agent-prefix" && i + 1 < argc) {
            const QString prefix = QString::fromLocal8Bit(argv[++i]);
            b.opt.agent = prefix + QStringLiteral("/bench-agent/bin/zelvik-agent");
            b.opt.agent_hooks = prefix + QStringLiteral("/bench-agent-hooks/bin/zelvik-agent");
        } else if (a == "--baseline" && i + 1 < argc) {
            b.opt.baseline = QString::fromLocal8Bit(argv[++i]) + QStringLiteral("/bench-agent/bin/zelvik-agent");
        } else if (a == "--labels" && i + 1 < argc) {
            b.opt.labels = std::atoi(argv[++i]);
        } else if (a == "--steady" && i + 2 < argc) {
            b.opt.steady_labels = std::atoi(argv[++i]);
            b.opt.steady_rate = std::atof(argv[++i]);
        } else if (a == "--reconnects" && i + 1 < argc) {
            b.opt.reconnects = std::atoi(argv[++i]);
        } else if (a == "--smaps" && i + 1 < argc) {
            b.opt.smaps_dir = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--token-in-file") {
            b.opt.token_in_file = true;
        } else if (a == "--out" && i + 1 < argc) {
            b.opt.out = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench-driver [--quick | --smoke] [--runs N] [--labels N] [--reconnects N] [--steady N RATE] [--token-in-file]\n"
                                 "                    [--only micro,startup,steady,burst,idle,flood,deadlink] [--deaths N]\n"
                                 "                    [--agent-prefix DIR] [--baseline DIR] [--out FILE]\n");
            return 2;
        }
    }
    if (!b.scratch.isValid())
        return 1;
    // An explicit --only is respected, which is the way to run the dead links in a smoke run.
    if (b.opt.smoke && b.opt.only.isEmpty())
        b.opt.only = QStringList{QStringLiteral("micro"), QStringLiteral("startup"), QStringLiteral("steady"),
                                 QStringLiteral("burst"), QStringLiteral("idle"), QStringLiteral("flood")};

    b.env = QProcessEnvironment::systemEnvironment();
    // With these two removed, Qt programs choose their platform from DISPLAY, which start_desktop
    // sets to the virtual screen. Otherwise their icons could appear on the user's own desktop,
    // where no red pixels would be found.
    b.env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    b.env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The folder of stubs comes first, so a program looked up by name is taken from there before
    // the system's own.
    b.env.insert(QStringLiteral("PATH"), QStringLiteral(BENCH_STUBS ":") + b.env.value(QStringLiteral("PATH")));

    // The order matters: the desktop supplies DISPLAY for the children that follow, and the token
    // has to be settled before the first configuration is written. On a failure the destructor of
    // `b` stops whatever has been started.
    if (!b.start_desktop() || !b.start_server() || !b.store_token())
        return 1;
    if (b.opt.wants("micro"))
        b.run_micro();
    if (b.opt.wants("startup"))
        b.run_startup_and_memory();
    if (b.opt.wants("steady"))
        b.run_steady_growth();
    if (b.opt.wants("burst"))
        b.run_burst_and_growth();
    if (b.opt.wants("idle"))
        b.run_idle_wakeups();
    if (b.opt.wants("flood"))
        b.run_flood();
    if (b.opt.wants("deadlink"))
        b.run_dead_link();
    // Ends the server and the desktop before the report is made, so they are not left running
    // while it is written.
    b.stop();

    const QString table = b.table();
    std::fputs(qPrintable(table), stdout);
    if (!b.opt.out.isEmpty()) {
        QFile f(b.opt.out);
        if (f.open(QIODevice::WriteOnly))
            f.write(table.toUtf8());
    }
    // Sections that could not start their programs mark this with a row whose cell is "failed".
    // Failures that leave other texts have set the flag themselves.
    for (const Row& r : std::as_const(b.rows))
        b.failed = b.failed || r.agent == QLatin1String("failed");
    return b.failed ? 1 : 0;
}
