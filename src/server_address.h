#pragma once
// The server's address as the connection uses it: the built-in address
// normalised, and the text handed to the WebSocket with token and version.
#include <QString>
#include <QUrl>

// The base address "wss://host[:port]/ws/agent": blanks and trailing "/"
// dropped, https:// and http:// turned into wss:// and ws://, wss:// added
// where no scheme is given, the path added where it is missing.
QString normalised_server_base(const QString& server_url);

// What QWebSocket is handed. QUrl would cut the address at a "#" (token and
// version lost) and, meeting one "%" that starts no escape, re-encode every
// "%" of the address; those two are escaped here, everything else is left to
// QUrl, which passes "&", "=", "+" and valid "%XX" through and percent-encodes
// only what a request line cannot carry (spaces, non-ASCII as UTF-8, ...).
QUrl wire_url(const QString& url);
