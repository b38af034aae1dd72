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

// Whether the chain a server presented ends in one of the shipped roots: it
// holds one of them, or its last certificate was issued by one (same subject
// as that certificate's issuer and, where both carry them, the same key
// identifier). The backend has verified the chain's signatures by then; this
// makes sure the root it verified against is a shipped one, whatever the
// backend did with the configured CA list.
bool chain_ends_in_shipped_root(const QList<QSslCertificate>& chain, const QList<QSslCertificate>& roots);
