/*
 * Turns a PEM certificate file and a PEM key file into an OpenSSL server context held by a
 * Boost.Asio object. Each file is read as text, cut into labelled blocks and base64-decoded, and
 * the resulting DER is parsed into certificates and one RSA key. Only when both have parsed is the
 * context created, limited to TLS 1.2 and up, and given the certificates, then the key, then the
 * ALPN callback. The first failure ends the work and goes back to the caller as text.
 */
#include "net/tls.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logger/log.h"
#include "util/files.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {

struct PemBlock {
    std::string label;
    std::string der;
};

std::optional<std::string> base64_decode(std::string_view text) {
    // Sized a little above what the decoder can write: 4 characters give (4 / 4 + 1) * 3 + 3 = 9
    // bytes, of which "TWFu" fills 3, and the string is cut to that at the end.
    std::string out((text.size() / 4 + 1) * 3 + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) return std::nullopt;
    EVP_DecodeInit(ctx);
    int n1 = 0, n2 = 0;
    // EVP_DecodeUpdate returns 0, not 1, once it has met the closing padding, so only a negative
    // result is an error. EVP_DecodeFinal writes on from where the update stopped, hence the
    // offset n1.
    bool ok = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) >= 0 &&
              EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) >= 0;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// Every "-----BEGIN X-----" ... "-----END X-----" block, in file order. Text outside blocks is
// ignored; an unterminated block or one whose base64 does not decode makes the file unreadable.
std::optional<std::vector<PemBlock>> pem_blocks(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::vector<PemBlock> blocks;
    std::size_t pos = 0;
    for (;;) {
        std::size_t b = text.find(kBegin, pos);
        if (b == std::string_view::npos) return blocks;
        std::size_t label_start = b + kBegin.size();
        std::size_t label_end = text.find(kDashes, label_start);
        if (label_end == std::string_view::npos) return std::nullopt;
        std::string label(text.substr(label_start, label_end - label_start));
        // A newline in the label means the closing dashes were found on some later line, so the
        // BEGIN line itself is broken.
        if (label.find('\n') != std::string::npos) return std::nullopt;
        std::string end_line = "-----END " + label + "-----";
        std::size_t body_start = label_end + kDashes.size();
        std::size_t e = text.find(end_line, body_start);
        if (e == std::string_view::npos) return std::nullopt;
        // Skip RFC 1421 header lines ("Proc-Type: ...") of encrypted keys; such a key then
        // fails to parse, which is the refusal it deserves.
        std::string body;
        std::string_view rest = text.substr(body_start, e - body_start);
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.find(':') != std::string_view::npos) continue;
            for (char c : line)
                if (c != '\r' && c != ' ' && c != '\t') body.push_back(c);
        }
        auto der = base64_decode(body);
        if (!der) return std::nullopt;
        blocks.push_back(PemBlock{std::move(label), std::move(*der)});
        pos = e + end_line.size();
    }
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";
// What OpenSSL 3 writes by default (`openssl req -newkey`, `genpkey`): the key wrapped with its
// algorithm. Only unencrypted RSA keys are taken, as in the older form.
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";

// The label picks the decoder: the caller passes only the two labels above, so whatever is not
// PKCS #1 is read as PKCS #8. Both decoders move p past what they consumed, which the check for
// trailing bytes relies on. Null means the block was refused.
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_key_of(const PemBlock& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    const auto size = static_cast<long>(b.der.size());
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    if (b.label == kPkcs1Label) {
        key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
    } else {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
        if (info) {
            // The new key does not take over info, which therefore has to be freed here even when
            // the conversion fails.
            key.reset(EVP_PKCS82PKEY(info));
            PKCS8_PRIV_KEY_INFO_free(info);
        }
    }
    // the whole block must be the key; trailing bytes mean a damaged file
    if (key && p != reinterpret_cast<const unsigned char*>(b.der.data()) + size) key.reset();
    // PKCS #8 can also wrap other kinds of key, such as EC, and those parse without error up to
    // here.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
    return key;
}

// ALPN wire format, a length byte before each name: 3 + 9 = 12 bytes. The literal's closing zero
// is no part of it, so sizeof(kAlpn) - 1 is passed.
constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
    unsigned char* chosen = nullptr;
    // Our list is passed first, so its order decides: a client offering http/1.1 before h2 still
    // gets h2. Without a match chosen is no common protocol, so out is set only after this check.
    if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof(kAlpn) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;  // a client offering neither speaks HTTP/1.1 without ALPN
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::unexpected<std::string> fail_logged(std::string message) {
    ZLOG_AT(logger::Level::ERROR, "zeri", "{}", message);
    return std::unexpected(std::move(message));
}

// A refusal by OpenSSL leaves its reasons queued on this thread; they are not ours to keep.
std::unexpected<std::string> fail_quiet(std::string message) {
    ERR_clear_error();
    return std::unexpected(std::move(message));
}

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_context(const TlsConfig& config) {
    auto cert_text = util::read_file_text(config.cert_file);
    if (!cert_text) {
        if (cert_text.error().stage == util::FileError::Open)
            return fail_logged("can not open the ssl certification file : " + config.cert_file);
        return fail_logged("failed read the ssl certification : " + config.cert_file);
    }
    auto cert_blocks = pem_blocks(*cert_text);
    if (!cert_blocks) return fail_logged("failed read the ssl certification : " + config.cert_file);

    std::vector<std::unique_ptr<X509, X509Free>> chain;
    for (const PemBlock& b : *cert_blocks) {
        // The file may hold other blocks too, such as the key; they are skipped here, but
        // pem_blocks has already required them to decode.
        if (b.label != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
        if (!x) return fail_quiet("the certificate is not valid : " + config.cert_file);
        chain.emplace_back(x);
    }

    auto key_text = util::read_file_text(config.key_file);
    if (!key_text) {
        if (key_text.error().stage == util::FileError::Open)
            return fail_logged("can not open the ssl private key : " + config.key_file);
        return fail_logged("failed read the ssl private key : " + config.key_file);
    }
    auto key_blocks = pem_blocks(*key_text);
    if (!key_blocks) return fail_logged("failed read the ssl private key : " + config.key_file);

    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    for (const PemBlock& b : *key_blocks) {
        if (b.label != kPkcs1Label && b.label != kPkcs8Label) continue;
        // Only the first key block counts: if it is bad, the load fails even when a good one
        // follows.
        key = rsa_key_of(b);
        if (!key) return fail_quiet("the private key is not a valid RSA key : " + config.key_file);
        break;
    }
    if (!key) return fail_quiet("no RSA private key in " + config.key_file);
    // chain.front() below needs at least one certificate.
    if (chain.empty()) return fail_quiet("no certificate in " + config.cert_file);

    std::shared_ptr<boost::asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
        return fail_quiet(std::string("can not create the tls context : ") + e.what());
    }
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // OpenSSL takes its own references to the certificates and the key, so the smart pointers can
    // release theirs on return. The server's own certificate must come first in the file; of
    // three, those at index 1 and 2 become its chain.
    if (SSL_CTX_use_certificate(c, chain.front().get()) != 1)
        return fail_quiet("the certificate was refused : " + config.cert_file);
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1)
            return fail_quiet("the certificate chain was refused : " + config.cert_file);
    }
    // The key goes in after the certificate because it is matched against the one already loaded.
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
        return fail_quiet("the private key does not fit the certificate : " + config.key_file);
    SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
    return ctx;
}

}  // namespace zeri::net
