// The token's move from the entry earlier versions used to the agent's own
// (read_token_moving), on entries that can refuse each step: the real keyring
// never refuses on cue. The move over the real keyring is in test_secret_store.
#include "secret_store.h"

#include <QMap>
#include <QtTest>

namespace {

// Both keys live in the same store and differ only in the prefix, so a move is a write under KEY
// followed by a removal under OLD_KEY.
const QString KEY = QStringLiteral("Zelvik Agent/api_token");
const QString OLD_KEY = QStringLiteral("api_token");
// Null rather than merely empty: put() skips a null value, and value(key, NONE) returns it for a
// missing key, so the same constant serves in the before and after columns.
const QString NONE;   // no entry

// The read refusals are tied to one key each, while the write and removal refusals hit whatever
// key is passed. write_and_remove exists because the field holds a single value and one row needs
// both to fail.
enum class Refuse { nothing, read_new, read_old, write_new, remove_old, write_and_remove };

// In-memory entries handed to read_token_moving in place of the keyring. A test fills entries,
// picks the refusal, runs the move and then inspects both the entries left over and the recorded
// steps.
class RefusingEntries : public SecretEntries {
public:
    QMap<QString, QString> entries;
    Refuse refuse = Refuse::nothing;
    QStringList steps;

    SecretStore::ReadStatus read_entry(const QString& key, QString* secret, QString* error) override
    {
        // Recorded before the refusal is decided, so steps lists attempts, including those that
        // failed.
        steps << QStringLiteral("read ") + key;
        // The refusal comes before the lookup: a refused key gives failed even if it has no entry,
        // so failed and not_found stay distinct. Neither of them touches *secret.
        if ((key == KEY && refuse == Refuse::read_new) || (key == OLD_KEY && refuse == Refuse::read_old)) {
            *error = QStringLiteral("secret storage: read refused");
            return SecretStore::ReadStatus::failed;
        }
        if (!entries.contains(key))
            return SecretStore::ReadStatus::not_found;
        *secret = entries.value(key);
        return SecretStore::ReadStatus::found;
    }
    bool write_entry(const QString& key, const QString& secret, QString* error) override
    {
        steps << QStringLiteral("write ") + key;
        // Returns before the map changes, so a refused write leaves any earlier value under the
        // key as it was.
        if (refuse == Refuse::write_new || refuse == Refuse::write_and_remove) {
            *error = QStringLiteral("secret storage: write refused");
            return false;
        }
        entries[key] = secret;
        return true;
    }
    bool remove_entry(const QString& key, QString* error) override
    {
        steps << QStringLiteral("remove ") + key;
        if (refuse == Refuse::remove_old || refuse == Refuse::write_and_remove) {
            *error = QStringLiteral("secret storage: removal refused");
            return false;
        }
        // Removing a key that is not in the map still counts as success.
        entries.remove(key);
        return true;
    }
};

void put(QMap<QString, QString>& entries, const QString& key, const QString& value)
{
    if (!value.isNull())
        entries[key] = value;
}

} // namespace

// The table columns carry these types inside QVariant, which needs them declared as metatypes
// before addColumn and QFETCH use them. The macro has to stand at global scope, hence after the
// namespace closes.
Q_DECLARE_METATYPE(Refuse)
Q_DECLARE_METATYPE(SecretStore::ReadStatus)

class TestSecretMove : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the two entries before, the refused step, then the expected status, token and
    // entries after. A refused write or removal still expects found, since the token was already
    // read; only an unreadable entry that is needed gives failed.
    void move_data()
    {
        QTest::addColumn<QString>("new_before");
        QTest::addColumn<QString>("old_before");
        QTest::addColumn<Refuse>("refuse");
        QTest::addColumn<SecretStore::ReadStatus>("status");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("new_after");
        QTest::addColumn<QString>("old_after");
        using S = SecretStore::ReadStatus;
        // The second value stands for a token that differs from our own. Equal values under both
        // keys mean a leftover copy to remove, different ones mean the old entry must stay.
        const QString t = QStringLiteral("tok-1"), other = QStringLiteral("someone-else's");
        QTest::newRow("no entry anywhere") << NONE << NONE << Refuse::nothing << S::not_found << NONE << NONE << NONE;
        QTest::newRow("own entry only") << t << NONE << Refuse::nothing << S::found << t << t << NONE;
        QTest::newRow("old entry is moved") << NONE << t << Refuse::nothing << S::found << t << t << NONE;
        QTest::newRow("new home refuses: the old one keeps it")
            << NONE << t << Refuse::write_new << S::found << t << NONE << t;
        QTest::newRow("old home refuses removal: both hold it")
            << NONE << t << Refuse::remove_old << S::found << t << t << t;
        QTest::newRow("both refuse: the old one keeps it")
            << NONE << t << Refuse::write_and_remove << S::found << t << NONE << t;
        QTest::newRow("old home unreadable") << NONE << t << Refuse::read_old << S::failed << NONE << NONE << t;
        QTest::newRow("own entry unreadable: the old one is not asked")
            << t << t << Refuse::read_new << S::failed << NONE << t << t;
        QTest::newRow("a copy an interrupted move left is removed") << t << t << Refuse::nothing << S::found << t << t << NONE;
        QTest::newRow("another token under the old key is left alone")
            << t << other << Refuse::nothing << S::found << t << t << other;
        // Compare with "old home unreadable": the same refusal gives failed there, because no own
        // entry could answer, and found here, because KEY already did.
        QTest::newRow("old key unreadable beside our own: our token all the same")
            << t << other << Refuse::read_old << S::found << t << t << other;
    }

    void move()
    {
        QFETCH(QString, new_before);
        QFETCH(QString, old_before);
        QFETCH(Refuse, refuse);
        QFETCH(SecretStore::ReadStatus, status);
        QFETCH(QString, token);
        QFETCH(QString, new_after);
        QFETCH(QString, old_after);
        RefusingEntries store;
        put(store.entries, KEY, new_before);
        put(store.entries, OLD_KEY, old_before);
        store.refuse = refuse;

        QString read, error;
        QCOMPARE(read_token_moving(store, KEY, OLD_KEY, &read, &error), status);
        QCOMPARE(read, token);
        // An error text is expected exactly when the status is failed. For "new home refuses" the
        // store does fill in a message, yet the caller must get found with an empty error.
        QCOMPARE(error.isEmpty(), status != SecretStore::ReadStatus::failed);
        QCOMPARE(store.entries.value(KEY, NONE), new_after);
        QCOMPARE(store.entries.value(OLD_KEY, NONE), old_after);
        // The old home is emptied only after the new one took the token.
        const int removed = store.steps.indexOf(QStringLiteral("remove ") + OLD_KEY);
        // Rows that start with an own entry are exempt: removing a leftover copy there needs no
        // write first. indexOf gives -1 for a step that was never tried, so rows without a removal
        // skip the check too.
        if (removed >= 0 && new_before.isNull())
            QVERIFY2(store.steps.indexOf(QStringLiteral("write ") + KEY) >= 0
                         && store.steps.indexOf(QStringLiteral("write ") + KEY) < removed,
                     qPrintable(store.steps.join(QStringLiteral(", "))));
    }

    void refused_move_completes_on_a_later_read_data()
    {
        QTest::addColumn<Refuse>("refuse");
        QTest::newRow("write refused") << Refuse::write_new;
        QTest::newRow("removal refused") << Refuse::remove_old;
        QTest::newRow("both refused") << Refuse::write_and_remove;
        QTest::newRow("old home unreadable") << Refuse::read_old;
    }

    void refused_move_completes_on_a_later_read()
    {
        QFETCH(Refuse, refuse);
        RefusingEntries store;
        store.entries[OLD_KEY] = QStringLiteral("tok-2");
        store.refuse = refuse;
        QString read, error;
        // The result is not checked here because it differs by row: found when a write or removal
        // is refused, failed when the old entry cannot be read. move() covers those outcomes.
        read_token_moving(store, KEY, OLD_KEY, &read, &error);

        store.refuse = Refuse::nothing;
        // Cleared so that the token and error compared below can come only from the second read.
        read.clear();
        error.clear();
        QCOMPARE(read_token_moving(store, KEY, OLD_KEY, &read, &error), SecretStore::ReadStatus::found);
        QCOMPARE(read, QStringLiteral("tok-2"));
        // Comparing the whole map proves both halves at once: tok-2 is under KEY and nothing is
        // left under OLD_KEY. After "removal refused" the second read starts with two equal copies
        // and has only the old one to remove.
        QCOMPARE(store.entries, (QMap<QString, QString>{{KEY, QStringLiteral("tok-2")}}));
    }

    void without_old_key_only_the_own_entry_is_read()
    {
        RefusingEntries store;
        store.entries[OLD_KEY] = QStringLiteral("not ours");
        QString read, error;
        QCOMPARE(read_token_moving(store, KEY, QString(), &read, &error), SecretStore::ReadStatus::not_found);
        // A null old key switches the move off. The exact step list shows that the old entry was
        // not even read, which its unchanged value alone would not prove.
        QCOMPARE(store.steps, QStringList{QStringLiteral("read ") + KEY});
        QCOMPARE(store.entries.value(OLD_KEY), QStringLiteral("not ours"));
    }
};

QTEST_GUILESS_MAIN(TestSecretMove)
#include "test_secret_move.moc"
