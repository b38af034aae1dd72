#pragma once
// A TLS layer that, like a Windows store under schannel with a Qt that
// ignores the configured CA list, also trusts roots the agent does not ship,
// and reports the certification path it verified. The path is built by
// OpenSSL from the chain the server sent, against the shipped roots and the
// store's: the same path the handshake (OpenSSL too) verified.
#include "os/tls_layer.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

class StoreTlsLayer : public TlsLayer {
public:
    StoreTlsLayer(QList<QSslCertificate> shipped, QList<QSslCertificate> store)
        : _shipped(std::move(shipped)), _store(std::move(store)) {}

    QList<QSslCertificate> also_trusted() const override { return _store; }
    bool keeps_to_ca_list(const QString&) const override { return false; }

    QList<QSslCertificate> verified_path(const QList<QSslCertificate>& peer_chain) const override
    {
        QList<QSslCertificate> out;
        if (peer_chain.isEmpty())
            return out;
        X509_STORE* store = X509_STORE_new();
        for (const QSslCertificate& c : _shipped + _store) {
            if (X509* x = to_x509(c)) {
                X509_STORE_add_cert(store, x);
                X509_free(x);
            }
        }
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (qsizetype i = 1; i < peer_chain.size(); ++i)
            if (X509* x = to_x509(peer_chain.at(i)))
                sk_X509_push(untrusted, x);
        X509* leaf = to_x509(peer_chain.first());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (leaf && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1) {
            STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx);
            for (int i = 0; i < sk_X509_num(path); ++i) {
                unsigned char* der = nullptr;
                const int n = i2d_X509(sk_X509_value(path, i), &der);
                if (n > 0)
                    out << QSslCertificate(QByteArray(reinterpret_cast<const char*>(der), n), QSsl::Der);
                OPENSSL_free(der);
            }
        }
        X509_STORE_CTX_free(ctx);
        X509_free(leaf);
        sk_X509_pop_free(untrusted, X509_free);
        X509_STORE_free(store);
        return out;
    }

private:
    QList<QSslCertificate> _shipped;
    QList<QSslCertificate> _store;

    static X509* to_x509(const QSslCertificate& c)
    {
        const QByteArray der = c.toDer();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        return d2i_X509(nullptr, &p, der.size());
    }
};
