// TLS for the console: certificate chain and RSA key (PKCS #1 or unencrypted PKCS #8) from PEM files.
#pragma once
#include <expected>
#include <memory>
#include <string>

namespace boost::asio::ssl { class context; }

namespace zeri::net {

struct TlsConfig {
    std::string cert_file;  // every PEM certificate of the file, in file order, is the chain
    std::string key_file;   // the first "RSA PRIVATE KEY" or "PRIVATE KEY" block is the key
};

// Builds the server context: TLS 1.2 and 1.3, no client authentication, ALPN "h2" then
// "http/1.1". Failures to open or read either file are logged at error level (target "zeri")
// with the path; the returned error is that same text, or a description for failures that
// log nothing (no RSA key in the key file, a key that does not fit the certificate).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_context(const TlsConfig& config);

}  // namespace zeri::net
