#include "tls/config.hpp"

#include "config/env.hpp"
#include "log/os_error.hpp"
#include "tls/pem.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tarvex::tls {

namespace {

// OpenSSL names of the suites, in our order of preference.
constexpr const char* TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS12_SUITES = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* GROUPS = "X25519:P-256:P-384";
// ALPN wire format: length-prefixed names, ours in order of preference.
constexpr unsigned char ALPN_OFFER[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr std::string_view INVALID_KEY = "failed to parse private key as RSA, ECDSA, or EdDSA";

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

using Failure = std::optional<TlsFailure>;

[[nodiscard]] TlsFailure os_failure(int code) {
    return {OsError{code}.describe()};
}
[[nodiscard]] TlsFailure pem_failure(const tls::PemError& e) {
    return {"invalid data: " + e.description};
}

// Feeds the file to the reader until `wanted` says stop (or the end). The file is read in
// pieces, so a key file is not read past its first key.
template <class Wanted> [[nodiscard]] Failure read_items(int fd, Wanted wanted) {
    tls::PemReader reader;
    std::array<char, 16384> buf;
    for (;;) {
        auto step = reader.next();
        if (auto* item = std::get_if<tls::PemItem>(&step)) {
            if (!wanted(std::move(*item))) {
                return std::nullopt;
            }
            continue;
        }
        if (auto* e = std::get_if<tls::PemError>(&step)) {
            return pem_failure(*e);
        }
        if (std::holds_alternative<tls::PemReader::End>(step)) {
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure(errno);
        }
        if (n == 0) {
            reader.finish();
        } else {
            reader.push({buf.data(), static_cast<std::size_t>(n)});
        }
    }
}

template <class T, void (*Free)(T*)> struct OsslDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;

// RSA, ECDSA on P-256 or P-384, or Ed25519; anything else is refused.
[[nodiscard]] PkeyPtr parse_private_key(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) {
        return nullptr;
    }
    PkeyPtr key{EVP_PKCS82PKEY(info)};
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
        return nullptr;
    }
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
        return key;
    case EVP_PKEY_EC: {
        char curve[64] = {};
        std::size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof(curve), &len) != 1) {
            return nullptr;
        }
        const std::string_view name{curve, len};
        if (name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384") {
            return key;
        }
        return nullptr;
    }
    default:
        return nullptr;
    }
}

[[nodiscard]] std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "unknown fault";
}

// A certificate whose DER does not parse, or that carries bytes after its end.
[[nodiscard]] std::variant<X509Ptr, std::string> parse_certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    if (!cert) {
        return "bad encoding (" + openssl_reason() + ")";
    }
    if (p != end) {
        return std::string{"bad encoding (trailing data)"};
    }
    return cert;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    unsigned char* chosen = nullptr;
    // Our order decides: "h2" whenever the client offers it.
    if (SSL_select_next_proto(&chosen, outlen, ALPN_OFFER, sizeof(ALPN_OFFER), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK; // no common protocol: HTTP/1.1 without ALPN
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

[[nodiscard]] std::variant<CtxPtr, TlsFailure> build_context(const std::vector<std::string>& chain,
                                                             const std::string& key_der) {
    const TlsFailure config_failure{"TLS configuration error: " + std::string{INVALID_KEY}};
    PkeyPtr key = parse_private_key(key_der);
    ERR_clear_error();
    if (!key) {
        return config_failure;
    }
    if (chain.empty()) {
        return TlsFailure{"no certificate presented"};
    }
    std::vector<X509Ptr> certs;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        auto parsed = parse_certificate(chain[i]);
        if (auto* fault = std::get_if<std::string>(&parsed)) {
            // OpenSSL can only send certificates it has parsed, so a broken one further down
            // the chain is refused here as well.
            std::string where = i == 0 ? "" : " (certificate " + std::to_string(i + 1) + ")";
            return TlsFailure{"invalid certificate" + where + ": " + *fault};
        }
        certs.push_back(std::move(std::get<X509Ptr>(parsed)));
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(certs[0].get()), key.get()) != 1) {
        ERR_clear_error();
        return TlsFailure{"inconsistent keys: the private key does not match the certificate"};
    }

    CtxPtr ctx{SSL_CTX_new(TLS_server_method())};
    if (!ctx) {
        return TlsFailure{"TLS configuration error: " + openssl_reason()};
    }
    SSL_CTX* c = ctx.get();
    const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_ciphersuites(c, TLS13_SUITES) == 1 &&
                    SSL_CTX_set_cipher_list(c, TLS12_SUITES) == 1 &&
                    SSL_CTX_set1_groups_list(c, GROUPS) == 1 &&
                    SSL_CTX_use_certificate(c, certs[0].get()) == 1 &&
                    SSL_CTX_use_PrivateKey(c, key.get()) == 1;
    if (!ok) {
        return TlsFailure{"TLS configuration error: " + openssl_reason()};
    }
    for (std::size_t i = 1; i < certs.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(c, certs[i].get()) != 1) {
            return TlsFailure{"TLS configuration error: " + openssl_reason()};
        }
    }
    // Our suite order decides; no renegotiation; no client certificates. A peer that closes
    // its socket without close_notify (as most clients do) ends the stream, not the session:
    // otherwise the end counts as a fatal error and its session leaves the cache.
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Resumption through the in-memory cache shared by every worker (OpenSSL locks it). With
    // stateless tickets off, TLS 1.3 resumption also goes through this cache.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(c, static_cast<long>(TLS_SESSION_CACHE_SIZE));
    static constexpr unsigned char SESSION_CONTEXT[] = "tarvex-api";
    SSL_CTX_set_session_id_context(c, SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1);
    SSL_CTX_set_num_tickets(c, 1);
    SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
    // Connections reach the socket through the TLS transport (TlsStream): the record
    // buffers go back whenever nothing is half read or half written, so a waiting connection
    // holds none; and one read takes what the socket has, not a record header and then its
    // body.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(c, 1);
    ERR_clear_error();
    return ctx;
}

} // namespace

std::variant<std::shared_ptr<TlsConfig>, TlsFailure>
load_tls_config(const std::string& certificate_path, const std::string& key_path) {
    FdCloser crt{::open(certificate_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (crt.fd < 0) {
        return os_failure(errno);
    }
    FdCloser key{::open(key_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (key.fd < 0) {
        return os_failure(errno);
    }

    std::vector<std::string> chain;
    if (auto failure = read_items(crt.fd, [&](tls::PemItem item) {
            if (item.kind == tls::PemKind::certificate) {
                chain.push_back(std::move(item.der));
            }
            return true;
        })) {
        return *failure;
    }

    std::optional<std::string> key_der;
    if (auto failure = read_items(key.fd, [&](tls::PemItem item) {
            if (item.kind != tls::PemKind::pkcs8_key) {
                return true; // other kinds are read and dropped
            }
            key_der = std::move(item.der);
            return false; // the first key ends the reading
        })) {
        return *failure;
    }
    if (!key_der) {
        return TlsFailure{"no PKCS #8 private key found in " + key_path};
    }

    auto built = build_context(chain, *key_der);
    if (auto* failure = std::get_if<TlsFailure>(&built)) {
        return std::move(*failure);
    }
    return std::make_shared<TlsConfig>(std::get<CtxPtr>(built).release());
}

std::variant<std::shared_ptr<TlsConfig>, TlsFailure> load_tls_config_from_env() {
    auto crt = required_env("TLS_CRT");
    if (auto* f = std::get_if<EnvFailure>(&crt)) {
        return TlsFailure{std::move(f->diagnostic)};
    }
    auto key = required_env("TLS_KEY");
    if (auto* f = std::get_if<EnvFailure>(&key)) {
        return TlsFailure{std::move(f->diagnostic)};
    }
    return load_tls_config(std::get<std::string>(crt), std::get<std::string>(key));
}

} // namespace tarvex::tls
