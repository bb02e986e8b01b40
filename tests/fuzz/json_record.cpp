// The quick record reader against the strict one: every record the quick reader fills must be
// the one the strict reader makes of the same text, error texts included for the public calls.
// Also the documents themselves: the lenient parse agrees with the strict one where that takes
// the text, and what the printers write reads back as the same document.
#include "core/json.h"
#include "cs/server/input_push.h"
#include "fuzz.h"

using namespace zeri;
using fuzz::escaped;

// Records at namespace scope: a description of a type with internal linkage warns unused.
namespace zeri::fuzz {

// Every kind of field the quick reader fills, optional so that most texts come to the record.
struct Kinds {
    std::optional<std::string> s;
    std::optional<bool> b;
    std::optional<std::uint8_t> u8;
    std::optional<std::uint16_t> u16;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<std::int32_t> i32;
    std::optional<std::int64_t> i64;
    std::optional<double> d;
    std::optional<boost::json::value> v;
    std::optional<boost::json::object> o;
    std::optional<boost::json::array> a;
};

// The same kinds required, where a missing or null member is a refusal.
struct Required {
    std::string s;
    bool b;
    std::uint8_t u8;
    std::int32_t i32;
    std::uint64_t u64;
    double d;
    boost::json::value v;
    boost::json::object o;
    boost::json::array a;
};

}  // namespace zeri::fuzz

ZERI_JSON_DESCRIBE(zeri::fuzz::Kinds, s, b, u8, u16, u32, u64, i32, i64, d, v, o, a);
ZERI_JSON_DESCRIBE(zeri::fuzz::Required, s, b, u8, i32, u64, d, v, o, a);

namespace {

// The record printed both ways: through its value, and straight.
template <class T>
std::string written(const T& rec) {
    const std::string through = json::compact(json::write_record(rec));
    std::string straight;
    json::write_record_to(straight, rec);
    FUZZ_CHECK(straight == through, fmt::format("through the value: {}\nstraight: {}", escaped(through), escaped(straight)));
    return through;
}

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    return r ? written(*r) : "error: " + r.error();
}

template <class T>
void agrees(std::string_view text) {
    static_assert(json::detail::quick_record_v<T>);
    const std::string strict = outcome(json::detail::read_record_parsed<T>(text));
    const std::string detail = fmt::format("text: {}\nstrict: {}", escaped(text), escaped(strict));
    T quick{};
    if (json::detail::quick_record(text, quick)) {
        const std::string got = json::compact(json::write_record(quick));
        FUZZ_CHECK(got == strict, fmt::format("{}\nquick: {}", detail, escaped(got)));
    }
    FUZZ_CHECK(outcome(json::read_record<T>(text)) == strict, detail);
    T into{};
    const auto err = json::read_record_into(text, into);
    FUZZ_CHECK((err ? "error: " + *err : json::compact(json::write_record(into))) == strict, detail);
}

void documents(std::string_view text) {
    const auto strict = json::parse_strict(text);
    const auto lenient = json::parse(text);
    if (!strict) return;
    const std::string detail = fmt::format("text: {}", escaped(text));
    FUZZ_CHECK(lenient && *lenient == *strict, detail);
    boost::json::monotonic_resource arena;
    const auto in_arena = json::parse_strict(text, &arena);
    FUZZ_CHECK(in_arena && *in_arena == *strict, detail);
    // What we write, we read back unchanged, and writing that again gives the same text.
    for (const std::string& written : {json::compact(*strict), json::pretty(*strict)}) {
        const auto back = json::parse_strict(written);
        FUZZ_CHECK(back, fmt::format("{}\nwritten: {}\nerror: {}", detail, escaped(written), back ? "" : back.error()));
        FUZZ_CHECK(*back == *strict, fmt::format("{}\nwritten: {}", detail, escaped(written)));
        FUZZ_CHECK(json::compact(*back) == json::compact(*strict), detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A buffer of the exact size: a read past the text's end is caught.
    const std::string_view text = fuzz::as_text(data, size);
    agrees<fuzz::Kinds>(text);
    agrees<fuzz::Required>(text);
    agrees<cs::server::PushInfo>(text);
    documents(text);
    return 0;
}
