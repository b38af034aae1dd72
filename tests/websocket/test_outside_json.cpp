// parse_outside_json on its own: the depth limit, the edges of a double's
// range (in members that are read and in members nobody reads), and the
// positions its errors report.
#include "outside_json.h"

#include <QTest>

#include <optional>
#include <string>

namespace {

std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

const std::string NINES_308(308, '9');
const std::string NINES_309(309, '9');

} // namespace

Q_DECLARE_METATYPE(std::string)

class TestOutsideJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void limits_data()
    {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("protocol");    // parsed as a server message (only "event" and "data" are read)
        QTest::addColumn<QString>("error");    // empty: accepted; else the start of what()
        QTest::addColumn<QString>("member");   // accepted: a member that must read as null, if any
        QTest::addColumn<QString>("value");    // accepted: the parsed value written back ("": the text itself)

        QTest::newRow("depth 256") << nested(256) << false << "" << "" << "";
        QTest::newRow("depth 257") << nested(257) << false << "values nested deeper than 256 levels at line 1, column 257" << "" << "";
        QTest::newRow("1e308") << std::string("[1e308]") << false << "" << "" << "[1e+308]";
        QTest::newRow("1.7976931348623157e308") << std::string("[1.7976931348623157e308]") << false << "" << "" << "[1.7976931348623157e+308]";
        QTest::newRow("1.8e308") << std::string("[1.8e308]") << false << "number out of range at line 1, column 2" << "" << "";
        QTest::newRow("-1e309") << std::string("[-1e309]") << false << "number out of range at line 1, column 2" << "" << "";
        QTest::newRow("1e-400 reads as zero") << std::string("[1e-400]") << false << "" << "" << "[0.0]";
        QTest::newRow("308 nines") << "[" + NINES_308 + "]" << false << "" << "" << "[1e+308]";
        QTest::newRow("309 nines") << "[" + NINES_309 + "]" << false << "number out of range at line 1, column 2" << "" << "";
        QTest::newRow("-309 nines") << "[-" + NINES_309 + "]" << false << "number out of range at line 1, column 2" << "" << "";
        QTest::newRow("309 nines on line 3") << "{\n  \"event\": \"x\",\n  \"data\": " + NINES_309 + "}" << true
                                            << "number out of range at line 3, column 11" << "" << "";
        QTest::newRow("309 nines in an unread member") << "{\"event\": \"ping\", \"ts\": " + NINES_309 + "}" << true << "" << "ts" << "{\"event\":\"ping\",\"ts\":null}";
        QTest::newRow("1e400 in an unread member") << std::string(R"({"event": "ping", "ts": 1e400})") << true << "" << "ts" << "{\"event\":\"ping\",\"ts\":null}";
        QTest::newRow("1e400 in data") << std::string(R"({"event": "ping", "data": {"n": 1e400}})") << true
                                       << "number out of range at line 1, column 33" << "" << "";
        QTest::newRow("syntax error on line 2") << std::string("{\"a\": 1,\n \"b\" 2}") << false << "invalid JSON at line 2, column 6" << "" << "";
    }

    void limits()
    {
        QFETCH(std::string, text);
        QFETCH(bool, protocol);
        QFETCH(QString, error);
        QFETCH(QString, member);
        QFETCH(QString, value);
        const std::vector<std::string_view> read{"event", "data"};
        std::optional<nlohmann::ordered_json> parsed;
        QString what;
        try {
            parsed = parse_outside_json(text, protocol ? &read : nullptr);
        } catch (const JsonInputError& e) {
            what = QString::fromUtf8(e.what());
        }
        if (error.isEmpty()) {
            QVERIFY2(parsed.has_value(), qPrintable(what));
            if (!member.isEmpty())
                QVERIFY((*parsed)[member.toStdString()].is_null());
            // Accepted means read as written: no null, infinity or NaN in its place.
            QCOMPARE(QString::fromStdString(parsed->dump()), value.isEmpty() ? QString::fromStdString(text) : value);
        } else {
            QVERIFY2(!parsed.has_value(), "accepted");
            QVERIFY2(what.startsWith(error), qPrintable(what));
        }
    }
};

QTEST_GUILESS_MAIN(TestOutsideJson)
#include "test_outside_json.moc"
