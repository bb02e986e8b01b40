// The console session cookie. Any text is opened without harm; a cookie only opens when it was
// sealed with the key, and changing any one character of a sealed cookie, or cutting it short,
// makes it fail. Any session state, made from the input, seals and opens to itself.
#include <fmt/format.h>

#include "fuzz.h"
#include "net/session_seal.h"

using namespace zeri;
using fuzz::escaped;

namespace {

const net::SessionKey& key() {
    static const net::SessionKey k = [] {
        net::SessionKey out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
        return out;
    }();
    return k;
}

using Entries = std::map<std::string, std::string>;

std::string describe(const Entries& e) {
    std::string out;
    for (const auto& [k, v] : e) out += fmt::format("{}={}; ", escaped(k), escaped(v));
    return out;
}

// Pairs of texts separated by NUL bytes: key, value, key, value, ...
Entries entries_of(std::string_view in) {
    Entries out;
    std::string key;
    bool have_key = false;
    for (;;) {
        const auto nul = in.find('\0');
        const std::string_view piece = in.substr(0, nul);
        if (have_key)
            out.insert_or_assign(std::move(key), std::string(piece));
        else
            key.assign(piece);
        have_key = !have_key;
        if (nul == std::string_view::npos) break;
        in.remove_prefix(nul + 1);
    }
    return out;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    // The input as a cookie: whatever opens must seal and open again to the same state.
    if (const auto opened = net::open_session(in, key())) {
        const auto again = net::open_session(net::seal_session(*opened, key()), key());
        FUZZ_CHECK(again && *again == *opened, describe(*opened));
    }

    // The input as session state.
    const Entries entries = entries_of(in);
    const std::string sealed = net::seal_session(entries, key());
    const auto opened = net::open_session(sealed, key());
    FUZZ_CHECK(opened.has_value(), fmt::format("state: {}\ncookie: {}", describe(entries), sealed));
    FUZZ_CHECK(*opened == entries, fmt::format("state: {}\nopened: {}", describe(entries), describe(*opened)));

    // One character changed (where and to what, from the input), or the end cut off.
    const std::size_t at = size % sealed.size();
    std::string changed = sealed;
    changed[at] = kAlphabet[(kAlphabet.find(changed[at]) + 1 + size % 63) % kAlphabet.size()];
    FUZZ_CHECK(!net::open_session(changed, key()), fmt::format("{} opened with position {} changed", sealed, at));
    FUZZ_CHECK(!net::open_session(std::string_view(sealed).substr(0, at), key()), sealed);
    return 0;
}
