#include "os/tls_layer.h"

#include <atomic>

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
std::atomic<TlsLayer*> override_layer{nullptr};

} // namespace

TlsLayer& current_tls_layer()
{
    TlsLayer* layer = override_layer.load();
    return layer ? *layer : product_layer;
}

ScopedTlsLayer::ScopedTlsLayer(TlsLayer* layer)
    : _previous(override_layer.exchange(layer))
{
}

ScopedTlsLayer::~ScopedTlsLayer()
{
    override_layer.store(_previous);
}
