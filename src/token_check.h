#pragma once
// The stored token as text, and whether it can go to the server at all.
#include <QByteArray>
#include <QString>

// The token an entry of the secret storage holds, from the entry's bytes.
// The agent writes UTF-8; Windows' own tools (cmdkey, Credential Manager)
// write a generic credential's secret as UTF-16LE, so an ASCII token arrives
// with a NUL after every letter. Read as UTF-16LE: bytes that start with its
// byte-order mark (dropped), and bytes of even length whose UTF-8 reading
// holds control characters (NULs, or U+0004 for Cyrillic) where the UTF-16LE
// reading holds fewer characters no token holds (controls, undecodable
// bytes). A token the agent saved has none, so it always reads back as the
// UTF-8 it was. Undecodable bytes become U+FFFD, which
// token_unusable_reason then names.
QString token_from_secret(const QByteArray& secret);

// Why the token must not be sent, as a clause for the record ("он содержит
// управляющий символ U+0000 в позиции 5"); empty when it may be. Refused:
// control characters (C0, DEL, C1), a surrogate outside a pair and U+FFFD
// (bytes that were no text): no server issues such a token, and the request
// would carry them raw or garbled. The first such character is named, by its
// code and its position (counted from 1 in characters); never the token
// itself. An empty token is the caller's own case.
QString token_unusable_reason(const QString& token);
