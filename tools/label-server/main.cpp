// zelvik-label-server: the local label server as a process.
//   zelvik-label-server --cert server.pem --key server.key [--port N] [--port-file F] [--host 127.0.0.1]
// Commands, one per line on standard input: send <text>, print <png> [copies]
// [printer], burst <n> <png-dir>, flood <n> <text>, update <version>, pong, autopong on|off,
// hang [connection], close [code] [reason], drop, quit. Events, one JSON
// object per line on standard output.
#include "label_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using OrderedJson = nlohmann::ordered_json;

// Strings reach the JSON layer as UTF-8 bytes, the encoding nlohmann::json expects.
std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

// Writes one event as one line of JSON on standard output. Command answers, connection events and
// the start-up line all pass through here on the main thread, so two lines cannot mix.
void emit_event(const OrderedJson& event)
{
    // Indent -1 keeps the object on a single line, and line breaks inside strings come out
    // escaped, so the final newline is the only one. The replace handler matters for the request
    // bytes, which come from the client: invalid UTF-8 becomes a replacement character, where the
    // default handler would throw.
    const std::string line = event.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is usually fully buffered when it is a pipe; without the flush a controlling
    // process could wait for an event still held in the buffer.
    std::fflush(stdout);
}

void emit_error(const QString& command, const QString& message)
{
    emit_event(OrderedJson{{"event", "error"}, {"command", utf8(command)}, {"message", utf8(message)}});
}

// The count is the one the caller passes: connections reached for the sending commands,
// connections open for the others.
void emit_ok(const QString& command, int connections)
{
    emit_event(OrderedJson{{"event", "ok"}, {"command", utf8(command)}, {"connections", connections}});
}

// Splits off the first word; the rest keeps its inner spaces.
QString take_word(QString& rest)
{
    // Changes the caller's string: "print a.png 2 Front Desk" returns "print" and leaves "a.png 2
    // Front Desk". When no word is left it returns an empty string, which callers read as an
    // absent argument. Only a space separates words, so a tab inside the line stays part of the
    // word.
    rest = rest.trimmed();
    const int space = rest.indexOf(QLatin1Char(' '));
    QString word = space < 0 ? rest : rest.left(space);
    rest = space < 0 ? QString() : rest.mid(space + 1).trimmed();
    return word;
}

// Reads one file, or a directory's PNG files in name order. An empty list means failure and then
// *error is set; a single unreadable file discards the images already read. The contents are not
// checked to be PNG.
QList<QByteArray> load_images(const QString& path, QString* error)
{
    QStringList files;
    const QFileInfo info(path);
    if (info.isDir()) {
        const QDir dir(path);
        for (const QString& name : dir.entryList({QStringLiteral("*.png"), QStringLiteral("*.PNG")}, QDir::Files, QDir::Name))
            files << dir.filePath(name);
    } else {
        // A path that does not exist also lands here, so it is reported by the failing open below.
        files << path;
    }
    QList<QByteArray> images;
    for (const QString& f : files) {
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(f, file.errorString());
            return {};
        }
        images << file.readAll();
    }
    if (images.isEmpty())
        *error = QStringLiteral("no PNG files in %1").arg(path);
    return images;
}

// Runs one input line on the main thread. A blank line gets no answer; any other line gets exactly
// one "ok" or "error" event, which lets a driving process pair answers with commands.
void run_command(LabelServer& server, const QString& line)
{
    QString rest = line;
    const QString command = take_word(rest);
    if (command.isEmpty())
        return;
    if (command == QLatin1String("send")) {
        // The text exactly as written after "send ", inner and trailing spaces included.
        const int start = line.indexOf(QLatin1String("send")) + 5;
        emit_ok(command, server.send_text(start <= line.size() ? line.mid(start) : QString()));
    } else if (command == QLatin1String("print")) {
        const QString path = take_word(rest);
        bool ok = true;
        // An absent count leaves ok true and means one copy. What remains after it is the printer
        // name, which may therefore contain spaces, while the path may not.
        const QString copies_text = take_word(rest);
        const int copies = copies_text.isEmpty() ? 1 : copies_text.toInt(&ok);
        if (path.isEmpty() || !ok)
            return emit_error(command, QStringLiteral("usage: print <png-path> [copies] [printer]"));
        QString error;
        const QList<QByteArray> images = load_images(path, &error);
        if (images.isEmpty())
            return emit_error(command, error);
        // For a directory only the first file by name is printed.
        emit_ok(command, server.send_print(images.first(), copies, rest));
    } else if (command == QLatin1String("burst")) {
        bool ok = false;
        const int n = take_word(rest).toInt(&ok);
        // The path is all that remains after the number, so here it may contain spaces.
        if (!ok || n < 1 || rest.isEmpty())
            return emit_error(command, QStringLiteral("usage: burst <n> <png-dir-or-file>"));
        QString error;
        const QList<QByteArray> images = load_images(rest, &error);
        if (images.isEmpty())
            return emit_error(command, error);
        int reached = 0;
        // Cycles through the images: n = 5 with 3 files sends 0, 1, 2, 0, 1. The files were read
        // beforehand, so no disk access slows the loop. The answer carries the count of the last
        // send, not a sum.
        for (int i = 0; i < n; ++i)
            reached = server.send_print(images.at(i % images.size()), 1, QString());
        emit_ok(command, reached);
    } else if (command == QLatin1String("flood")) {
        // The same text n times, as fast as it goes out: a broken or hostile server.
        bool ok = false;
        const int n = take_word(rest).toInt(&ok);
        if (!ok || n < 1 || rest.isEmpty())
            return emit_error(command, QStringLiteral("usage: flood <n> <text>"));
        int reached = 0;
        // Here the text has lost its outer spaces in take_word, unlike with "send". Queued
        // commands wait until the loop is done.
        for (int i = 0; i < n; ++i)
            reached = server.send_text(rest);
        emit_ok(command, reached);
    } else if (command == QLatin1String("update")) {
        if (rest.isEmpty())
            return emit_error(command, QStringLiteral("usage: update <version>"));
        emit_ok(command, server.send_update(rest));
    } else if (command == QLatin1String("pong")) {
        emit_ok(command, server.send_pong());
    } else if (command == QLatin1String("autopong")) {
        const QString mode = take_word(rest);
        if (mode != QLatin1String("on") && mode != QLatin1String("off"))
            return emit_error(command, QStringLiteral("usage: autopong on|off"));
        server.set_auto_pong(mode == QLatin1String("on"));
        emit_ok(command, server.open_count());
    } else if (command == QLatin1String("hang")) {
        bool ok = true;
        const QString id_text = take_word(rest);
        const int id = id_text.isEmpty() ? 0 : id_text.toInt(&ok);
        // Negative ids are refused; 0 is passed on and stands for every open connection.
        if (!ok || id < 0)
            return emit_error(command, QStringLiteral("usage: hang [connection]"));
        const int n = server.open_count();
        server.hang(id);
        emit_ok(command, n);
    } else if (command == QLatin1String("close")) {
        int code = QWebSocketProtocol::CloseCodeNormal;
        if (!rest.isEmpty()) {
            bool ok = false;
            // A reason needs a code before it: "close 4000 going away" closes with 4000 and "going
            // away", while "close bye" is a usage error.
            code = take_word(rest).toInt(&ok);
            if (!ok)
                return emit_error(command, QStringLiteral("usage: close [code] [reason]"));
        }
        // Counted before closing, so the answer tells how many connections were open when the
        // command arrived.
        const int n = server.open_count();
        server.close_all(code, rest);
        emit_ok(command, n);
    } else if (command == QLatin1String("drop")) {
        const int n = server.open_count();
        server.drop_all();
        emit_ok(command, n);
    } else if (command == QLatin1String("quit")) {
        // Answered first, while the connections still count as open; shut_down then drops them and
        // quit ends app.exec().
        emit_ok(command, server.open_count());
        server.shut_down();
        QCoreApplication::quit();
    } else {
        emit_error(command, QStringLiteral("unknown command"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local label server of the agent protocol (test tooling)."));
    parser.addHelpOption();
    const QCommandLineOption cert_opt(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption key_opt(QStringLiteral("key"), QStringLiteral("Server key (PEM)."), QStringLiteral("file"));
    const QCommandLineOption port_opt(QStringLiteral("port"), QStringLiteral("Port, 0 = any free one."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption port_file_opt(QStringLiteral("port-file"), QStringLiteral("Written with the port once listening."), QStringLiteral("file"));
    const QCommandLineOption host_opt(QStringLiteral("host"), QStringLiteral("Address to listen on."), QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({cert_opt, key_opt, port_opt, port_file_opt, host_opt});
    parser.process(app);
    if (!parser.isSet(cert_opt) || !parser.isSet(key_opt)) {
        std::fprintf(stderr, "zelvik-label-server: --cert and --key are required\n");
        // Exit status 2 marks bad arguments, 1 a failure to listen or to write the port file.
        return 2;
    }
    bool port_ok = false;
    const uint port = parser.value(port_opt).toUInt(&port_ok);
    // Checked before the cast to quint16, which would turn 65536 into 0 and so quietly pick a free
    // port.
    if (!port_ok || port > 65535) {
        std::fprintf(stderr, "zelvik-label-server: bad --port\n");
        return 2;
    }

    LabelServer server;
    if (!server.listen(parser.value(cert_opt), parser.value(key_opt), static_cast<quint16>(port),
                       QHostAddress(parser.value(host_opt)))) {
        std::fprintf(stderr, "zelvik-label-server: %s\n", qPrintable(server.error_string()));
        return 1;
    }
    QObject::connect(&server, &LabelServer::connected_signal, [](int id, const QByteArray& request) {
        emit_event(OrderedJson{{"event", "connected"}, {"connection", id}, {"request", request.toStdString()}});
    });
    QObject::connect(&server, &LabelServer::message_signal, [](int id, const QString& text, double time) {
        emit_event(OrderedJson{{"event", "message"}, {"connection", id}, {"text", utf8(text)}, {"time", time}});
    });
    QObject::connect(&server, &LabelServer::disconnected_signal, [](int id) {
        emit_event(OrderedJson{{"event", "disconnected"}, {"connection", id}});
    });

    if (parser.isSet(port_file_opt)) {
        // Written whole, so a reader polling for it never sees a partial number.
        QSaveFile f(parser.value(port_file_opt));
        // The port is asked from the server, since --port 0 leaves the choice to the system. Only
        // commit puts the file in place; if an earlier step fails, the target path is left as it
        // was.
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(server.port()) + '\n') < 0 || !f.commit()) {
            std::fprintf(stderr, "zelvik-label-server: cannot write the port file\n");
            return 1;
        }
    }
    // Comes after the port file, so whoever sees this event can already read that file.
    emit_event(OrderedJson{{"event", "listening"}, {"port", server.port()}});

    // Standard input is read on its own thread; each line is run on the main
    // thread. At the end of input the server keeps serving until "quit" or a signal.
    std::thread reader([&server] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Input with CRLF line ends would otherwise add a carriage return to the text of
            // "send", which is not trimmed.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const QString text = QString::fromStdString(line);
            // The queued call runs in the server's thread, in input order, and lines read before
            // app.exec() starts wait for it. The text is captured by value because the reader
            // reuses its buffer.
            QMetaObject::invokeMethod(&server, [&server, text] { run_command(server, text); }, Qt::QueuedConnection);
        }
    });
    // The reader may be blocked in getline when "quit" arrives, so joining it could hang the exit;
    // destroying a std::thread that is neither joined nor detached would terminate the process.
    reader.detach();
    return app.exec();
}
