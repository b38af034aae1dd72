#pragma once
// What the agent must know of the TLS backend under QWebSocket beyond Qt's
// API: whether the backend's own verification keeps to the configured CA
// list, and which certification path it verified. OpenSSL keeps to the list
// (and its peer chain is only the chain as sent); schannel with a Qt before
// 6.5.2 may verify against the Windows store instead, and its peer chain is
// the path Windows built and verified. Tests put a layer here that also
// trusts a second root, as such a store would.
#include "os/scoped_override.h"
#include <QList>
#include <QSslCertificate>
#include <QString>

class TlsLayer {
public:
    virtual ~TlsLayer() = default;
    // Roots the layer trusts beside the configured ones (the product adds none).
    virtual QList<QSslCertificate> also_trusted() const = 0;
    // Whether the backend refuses by itself every chain that does not verify
    // against the configured CA list.
    virtual bool keeps_to_ca_list(const QString& backend) const = 0;
    // The path the backend verified, server's certificate first, from the
    // peer chain the handshake left.
    virtual QList<QSslCertificate> verified_path(const QList<QSslCertificate>& peer_chain) const = 0;
};

// The layer the connection thread consults: the override when set, else the product's.
TlsLayer& current_tls_layer();
using ScopedTlsLayer = ScopedOverride<TlsLayer>;
