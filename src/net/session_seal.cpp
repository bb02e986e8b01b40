/*
 * Turns a map of session strings into an encrypted cookie text and back. Sealing serializes the
 * map to JSON, puts a format byte and a time before it, encrypts that with AES-256-GCM under a key
 * derived from the session key, and encodes nonce, ciphertext and tag as base64url. Opening undoes
 * these steps and returns nullopt at the first check that fails, whereas sealing throws. The
 * process-wide key sits in one function-local static; sealing and opening do not read it but take
 * their key as an argument.
 */
#include "net/session_seal.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace zeri::net {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// The sealed text starts with a format byte and the sealing time.
constexpr char kPlainFormat = 1;
// One format byte plus eight bytes of time, so the JSON begins at offset 9.
constexpr std::size_t kPlainHead = 9;
using AesKey = std::array<unsigned char, 32>;

// The AES key is HKDF-SHA256 of all 64 session-key bytes with a fixed label, so every bit of the
// configured key counts and the same key could later feed other purposes under other labels.
constexpr std::string_view kHkdfInfo = "zeri session cookie aes-256-gcm v1";

struct KdfDeleter {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The algorithm object is fetched on the first call and kept for the process, so if that fetch
// fails every later call returns nullopt too. Changing the label, the digest or the output size
// yields another AES key, and cookies sealed before the change no longer open.
std::optional<AesKey> derive_aes_key(const SessionKey& key) {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return std::nullopt;
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()), kHkdfInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    AesKey out{};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit characters; one or two left-over bytes give
// two or three characters and no padding. The single byte 255 gives the values 63 and 48, that is
// "_w".
std::string base64url_encode(const std::vector<unsigned char>& in) {
    std::string out;
    out.reserve((in.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
    }
    return out;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict: no padding, no other alphabet, and unused low bits of the last character must be zero,
// so that every change of the text is a change of the bytes.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view in) {
    // A remainder of one character carries only 6 bits, too few for a byte, so no encoder output
    // has such a length.
    if (in.size() % 4 == 1) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Older bits shift out at the top of the 32-bit accumulator, which is harmless: fewer than
        // 8 unread bits remain before each character, so at most 14 matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // After "_w" four bits are left and they are zero, so the text stands for 255. "_x" would
    // yield the same byte with a left-over 1 and is refused here.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string to_json(const std::map<std::string, std::string>& entries) {
    boost::json::object obj;
    for (const auto& [k, v] : entries) obj[k] = v;
    return boost::json::serialize(obj);
}

std::optional<std::map<std::string, std::string>> from_json(std::string_view text) {
    // Texts are sealed byte for byte (the writer does not check their UTF-8), so they are read
    // back the same way; the seal already vouches for what is inside.
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    // This overload reports malformed JSON through the error code instead of throwing, so bad
    // input ends as nullopt.
    auto v = boost::json::parse(text, ec, {}, opt);
    if (ec || !v.is_object()) return std::nullopt;
    std::map<std::string, std::string> entries;
    for (const auto& [k, val] : v.get_object()) {
        // One value that is not a string rejects the whole object; entries are not dropped singly.
        if (!val.is_string()) return std::nullopt;
        entries.emplace(std::string(k), std::string(val.get_string()));
    }
    return entries;
}

SessionKey& key_storage() {
    // Until start-up sets the configured key, cookies are sealed with a key of this run only.
    static SessionKey key = random_session_key();
    return key;
}

}  // namespace

std::optional<SessionKey> session_key_from_hex(std::string_view hex) {
    // Checked first because the loop below reads up to index 127 without a bounds check of its
    // own.
    if (hex.size() != 128) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    SessionKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a5" gives 10 * 16 + 5 = 165.
        key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return key;
}

SessionKey random_session_key() {
    SessionKey key{};
    // Throwing keeps the zero-filled array from being returned as a key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("random source failed while making a session key");
    return key;
}

// Overwrites the key in place, so references handed out by session_key() see the new one. The copy
// takes no lock and therefore belongs before other threads use the key. Cookies sealed under a
// different earlier key stop opening.
void set_session_key(const SessionKey& key) {
    key_storage() = key;
}

const SessionKey& session_key() {
    return key_storage();
}

std::string seal_session(const std::map<std::string, std::string>& entries, const SessionKey& key,
                         std::chrono::system_clock::time_point issued) {
    auto aes = derive_aes_key(key);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!aes || !ctx) throw std::runtime_error("session cipher unavailable");

    // Format byte, the sealing time in seconds (8 bytes, big-endian), then the state.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count();
    // Times before 1970 are stored as 0, since the field is unsigned.
    const auto t = static_cast<std::uint64_t>(secs < 0 ? 0 : secs);
    std::string plain(1, kPlainFormat);
    for (int shift = 56; shift >= 0; shift -= 8) plain.push_back(static_cast<char>((t >> shift) & 0xFF));
    plain += to_json(entries);
    // One buffer laid out as nonce, ciphertext, tag. GCM ciphertext is as long as its plaintext,
    // so the three pointers below stay exact as long as the vector is not resized. An empty map
    // seals "{}": 12 + 11 + 16 = 39 bytes, or 52 characters.
    std::vector<unsigned char> out(kNonceLen + plain.size() + kTagLen);
    unsigned char* nonce = out.data();
    unsigned char* cipher = nonce + kNonceLen;
    unsigned char* tag = cipher + plain.size();
    int len = 0;
    // The order matters: the nonce must be filled before the cipher starts, and the tag exists
    // only after the final step. A fresh random nonce is drawn for each seal because GCM loses its
    // protection when a nonce repeats under one key; it also makes two seals of the same map
    // differ.
    bool ok = RAND_bytes(nonce, kNonceLen) == 1 &&
              EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), aes->data(), nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
    if (!ok) throw std::runtime_error("session sealing failed");
    return base64url_encode(out);
}

// Drops the sealing time and applies no age limit. An empty map means a valid session without
// entries, while nullopt means the cookie did not open.
std::optional<std::map<std::string, std::string>> open_session(std::string_view cookie_value, const SessionKey& key) {
    auto opened = open_session_dated(cookie_value, key);
    if (!opened) return std::nullopt;
    return std::move(opened->entries);
}

std::optional<OpenedSession> open_session_dated(std::string_view cookie_value, const SessionKey& key) {
    auto raw = base64url_decode(cookie_value);
    // Also keeps the subtraction for the ciphertext length from wrapping below zero. Exactly 28
    // bytes pass with an empty ciphertext, which the plaintext length check later refuses.
    if (!raw || raw->size() < kNonceLen + kTagLen) return std::nullopt;
    auto aes = derive_aes_key(key);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!aes || !ctx) return std::nullopt;

    const unsigned char* nonce = raw->data();
    const unsigned char* cipher = nonce + kNonceLen;
    std::size_t cipher_len = raw->size() - kNonceLen - kTagLen;
    unsigned char* tag = raw->data() + kNonceLen + cipher_len;
    std::string plain(cipher_len, '\0');
    int len = 0;
    // The update step writes plaintext before anything is authenticated; only the final step
    // compares the tag, which must be set before it. Nothing in the buffer may be used until the
    // whole chain has succeeded.
    bool ok = EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), aes->data(), nonce, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                static_cast<int>(cipher_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok) return std::nullopt;
    // The length test guards the time loop and the substr below, which would throw on a start
    // beyond the end.
    if (plain.size() < kPlainHead || plain[0] != kPlainFormat) return std::nullopt;
    std::uint64_t t = 0;
    // Reads the big-endian time back: final bytes 1 and 2 after zeros give 1 * 256 + 2 = 258. The
    // unsigned cast stops bytes from 0x80 up being sign-extended over the higher bits.
    for (std::size_t i = 1; i < kPlainHead; ++i) t = (t << 8) | static_cast<unsigned char>(plain[i]);
    auto entries = from_json(std::string_view(plain).substr(kPlainHead));
    // Far enough in the future to fit the clock's nanoseconds: only a bad seal says more.
    if (!entries || t > (std::uint64_t{1} << 40)) return std::nullopt;
    return OpenedSession{std::move(*entries),
                         std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(t)))};
}

}  // namespace zeri::net
