#pragma once
// Whom the agent trusts: only the roots shipped with it, on the TLS backend
// shipped with it.
#include "log.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// The trusted roots of one attempt: only the certificates of the shipped PEM
// file. Setting the CA list also turns off Qt's on-demand loading of the
// system store, so nothing else is ever trusted.
// False with *failure (kind "TrustedRootsError") when the file is missing,
// unreadable or holds no PEM certificate.
bool make_tls_configuration(const QString& roots_path, QSslConfiguration* out, FailureDetails* failure);

// Makes the TLS backend shipped with the agent the active one (schannel on
// Windows, OpenSSL elsewhere) before any TLS object exists, so Qt never picks
// another one found on the PC. Call once on the main thread before the
// connection thread starts; a failure is logged and the default stays.
void choose_tls_backend();

// The DER bytes of a certificate's subjectPublicKeyInfo (algorithm and key),
// read from its own encoding; empty when the encoding is not a certificate.
// The same on every TLS backend, whatever its certificate parser offers.
QByteArray subject_public_key_info(const QByteArray& certificate_der);

// Whether a certification path that the TLS layer built and verified ends
// in a certificate holding the public key of a shipped root. Names and key
// identifiers are public, unsigned text that anyone can copy; only the key
// proves that the verified signatures lead to a shipped root.
bool path_ends_in_shipped_key(const QList<QSslCertificate>& verified_path, const QList<QSslCertificate>& roots);
