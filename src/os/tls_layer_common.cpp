#include "os/tls_layer.h"

namespace {

class ProductTlsLayer : public TlsLayer {
public:
    QList<QSslCertificate> also_trusted() const override { return {}; }
    bool keeps_to_ca_list(const QString& backend) const override
    {
        return backend == QLatin1String("openssl");
    }
    // On schannel the peer chain is the path Windows built and verified.
    QList<QSslCertificate> verified_path(const QList<QSslCertificate>& peer_chain) const override
    {
        return peer_chain;
    }
};

ProductTlsLayer product_layer;

} // namespace

TlsLayer& current_tls_layer()
{
    TlsLayer* layer = ScopedTlsLayer::active();
    return layer ? *layer : product_layer;
}
