#pragma once
// The Base64 of a print request's image: strict standard alphabet (RFC 4648).
#include <QByteArray>
#include <QString>

#include <string>

// Decodes the request's UTF-8 text as it is (no UTF-16 copy). Characters
// outside the alphabet (line breaks, blanks) are skipped; a non-ASCII
// character, wrong padding or an incomplete last group fail with *error,
// which names the position.
bool decode_base64(const std::string& text, QByteArray* out, QString* error);
