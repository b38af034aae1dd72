// The stored secret's bytes as the token, and the token's check before any
// connection (token_check.h).
#include "token_check.h"

#include <QtTest>

namespace {

// Writes each UTF-16 code unit low byte first, without a byte-order mark: "x" (U+0078) becomes 78
// 00 and "к" (U+043A) becomes 3A 04. A character outside the BMP is two QChars and so gives four
// bytes.
QByteArray utf16le(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// Joined from pieces so that the NUL is an explicit QChar. It is the fourth of seven characters,
// which is the position the expected message names.
const QString NUL_INSIDE = QStringLiteral("abc") + QChar(0) + QStringLiteral("def");

} // namespace

// Covers two functions that work in sequence: token_from_secret turns stored bytes into text, and
// token_unusable_reason says why that text cannot serve, or returns an empty string.
class TestTokenCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void from_secret_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("unusable");
        const QString cyrillic = QStringLiteral("ключ");
        // U+1F600 takes four bytes in UTF-8 and a surrogate pair in UTF-16, so this text is 9
        // bytes in one encoding and 14 in the other.
        const QString emoji = QStringLiteral("tok\U0001F600en");
        // Eight bytes, so an even length alone must not be taken as a sign of UTF-16.
        QTest::newRow("the agent's own: ASCII") << QByteArray("a1b2c3d4") << "a1b2c3d4" << "";
        QTest::newRow("the agent's own: odd length") << QByteArray("a1b2c") << "a1b2c" << "";
        QTest::newRow("the agent's own: Cyrillic") << cyrillic.toUtf8() << cyrillic << "";
        QTest::newRow("the agent's own: outside the BMP") << emoji.toUtf8() << emoji << "";
        // An empty secret gives an empty token and no reason: token_unusable_reason does not
        // object to emptiness.
        QTest::newRow("nothing") << QByteArray() << "" << "";
        QTest::newRow("cmdkey: ASCII as UTF-16LE") << utf16le(QStringLiteral("CMD-token-1")) << "CMD-token-1" << "";
        QTest::newRow("cmdkey: one letter") << utf16le(QStringLiteral("x")) << "x" << "";
        // No zero byte at all: the UTF-8 reading is all controls (U+0004).
        QTest::newRow("UTF-16LE: Cyrillic") << utf16le(cyrillic) << cyrillic << "";
        QTest::newRow("UTF-16LE: a surrogate pair") << utf16le(emoji) << emoji << "";
        // The mark must be dropped: kept, it would be an extra U+FEFF in front of "abc".
        QTest::newRow("UTF-16LE with its byte-order mark")
            << QByteArray("\xFF\xFE", 2) + utf16le(QStringLiteral("abc")) << "abc" << "";
        // The text it holds, and the NUL named where that text has it.
        QTest::newRow("UTF-16LE holding a NUL") << utf16le(NUL_INSIDE) << NUL_INSIDE
                                                << "он содержит управляющий символ U+0000 в позиции 4";
        // The explicit length 5 is needed, as the constructor would otherwise stop at the NUL. The
        // zero byte does not make this UTF-16, because five bytes cannot be split into whole code
        // units.
        QTest::newRow("UTF-8 holding a NUL, odd length")
            << QByteArray("ab\0cd", 5) << QStringLiteral("ab") + QChar(0) + QStringLiteral("cd")
            << "он содержит управляющий символ U+0000 в позиции 3";
        // Not read as two CJK letters that would pass the check.
        QTest::newRow("not UTF-8, even length") << QByteArray("ab\xC3(") << QStringLiteral("ab\uFFFD(")
                                                << "он содержит нечитаемые байты (U+FFFD) в позиции 3";
        // Each bad byte becomes its own U+FFFD, and the reason names the first, at position 1.
        QTest::newRow("not UTF-8, odd length") << QByteArray("\xE9t\xE9") << QStringLiteral("\uFFFDt\uFFFD")
                                               << "он содержит нечитаемые байты (U+FFFD) в позиции 1";
        // The literal is split because a hex escape takes every hex digit that follows, and "a" is
        // one. The bytes 00 D8 61 00 are the code units D800 and 0061: a high surrogate with no
        // partner, replaced by U+FFFD, then "a".
        QTest::newRow("UTF-16LE with a lone surrogate") << QByteArray("\x00\xD8" "a\x00", 4) << QStringLiteral("\uFFFDa")
                                                        << "он содержит нечитаемые байты (U+FFFD) в позиции 1";
    }

    void from_secret()
    {
        QFETCH(QByteArray, secret);
        QFETCH(QString, token);
        QFETCH(QString, unusable);
        const QString read = token_from_secret(secret);
        QCOMPARE(read, token);
        // Checks the decoded text rather than the expected one, so the row covers the path from
        // stored bytes to the message.
        QCOMPARE(token_unusable_reason(read), unusable);
    }

    // These rows pass text directly, which allows strings that decoding would have altered, such
    // as a lone surrogate. Positions count from 1.
    void unusable_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("reason");
        QTest::newRow("plain") << "a1B2-c3_d4.e5~" << "";
        QTest::newRow("Cyrillic, blanks, a sign") << "ключ с пробелом ✓" << "";
        // The emoji fills two QChars, so U+0001 is the third code unit but the second character,
        // and position 2 is expected.
        QTest::newRow("a pair counts as one character") << QStringLiteral("\U0001F600\u0001")
                                                        << "он содержит управляющий символ U+0001 в позиции 2";
        QTest::newRow("tab first") << "\tabc" << "он содержит управляющий символ U+0009 в позиции 1";
        QTest::newRow("line break last") << "abc\n" << "он содержит управляющий символ U+000A в позиции 4";
        QTest::newRow("DEL") << "ab\x7F" << "он содержит управляющий символ U+007F в позиции 3";
        QTest::newRow("C1") << QStringLiteral("ab\u0085") << "он содержит управляющий символ U+0085 в позиции 3";
        QTest::newRow("the first one is named") << "a\x01\x02" << "он содержит управляющий символ U+0001 в позиции 2";
        QTest::newRow("lone high surrogate") << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")
                                             << "он содержит непарный суррогат U+D800 в позиции 2";
        // The surrogate ends the string, so the check also has to cope with no following code unit
        // to look at.
        QTest::newRow("lone low surrogate last") << QStringLiteral("ab") + QChar(0xDC00)
                                                 << "он содержит непарный суррогат U+DC00 в позиции 3";
        QTest::newRow("replacement character") << QStringLiteral("a\uFFFD") << "он содержит нечитаемые байты (U+FFFD) в позиции 2";
        // The C1 controls end at U+009F, so this no-break space lies just past them and must be
        // accepted.
        QTest::newRow("U+00A0 is no control") << QStringLiteral("a\u00A0b") << "";
    }

    void unusable()
    {
        QFETCH(QString, token);
        QFETCH(QString, reason);
        QCOMPARE(token_unusable_reason(token), reason);
    }
};

QTEST_GUILESS_MAIN(TestTokenCheck)
#include "test_token_check.moc"
