// Template implementation of the typed-record reader (included by core/json.h).
#pragma once
#include <bit>
#include <charconv>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zeri::core::json {

namespace detail {

template <class T>
concept Described = requires { Describe<T>::fields; };

template <class T>
constexpr bool positional_v = [] {
    if constexpr (requires { Describe<T>::positional; })
        return static_cast<bool>(Describe<T>::positional);
    else
        return false;
}();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept HasCodec = requires(const boost::json::value& v) {
    { Codec<T>::from_json(v) } -> std::same_as<std::expected<T, std::string>>;
};

// Serde-like names, so a refusal reads "expected u32".
template <Integer I>
std::string integer_name() {
    return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

inline std::string invalid_type(const boost::json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

template <class F>
std::expected<F, std::string> from_json(const boost::json::value& v);

template <Integer I>
std::expected<I, std::string> integer_from_json(const boost::json::value& v) {
    using L = std::numeric_limits<I>;
    if (const auto* p = v.if_int64()) {
        if (std::in_range<I>(*p)) return static_cast<I>(*p);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *p, integer_name<I>()));
    }
    if (const auto* p = v.if_uint64()) {
        if (*p <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(*p);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *p, integer_name<I>()));
    }
    return std::unexpected(invalid_type(v, integer_name<I>()));
}

template <Described T>
std::expected<T, std::string> record_from_json(const boost::json::value& v);

template <class F>
std::expected<F, std::string> from_json(const boost::json::value& v) {
    if constexpr (HasCodec<F>) {
        return Codec<F>::from_json(v);
    } else if constexpr (IsOptional<F>::value) {
        if (v.is_null()) return F{};
        auto inner = from_json<typename F::value_type>(v);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return F{std::move(*inner)};
    } else if constexpr (std::same_as<F, bool>) {
        if (const auto* p = v.if_bool()) return *p;
        return std::unexpected(invalid_type(v, "a boolean"));
    } else if constexpr (Integer<F>) {
        return integer_from_json<F>(v);
    } else if constexpr (std::floating_point<F>) {
        if (v.is_number()) return static_cast<F>(v.to_number<double>());
        return std::unexpected(invalid_type(v, sizeof(F) == 4 ? "f32" : "f64"));
    } else if constexpr (std::same_as<F, std::string>) {
        if (const auto* p = v.if_string()) return std::string(p->data(), p->size());
        return std::unexpected(invalid_type(v, "a string"));
    } else if constexpr (std::same_as<F, boost::json::value>) {
        // Copies own their memory: the source may live in a scratch arena.
        return boost::json::value(v, boost::json::storage_ptr());
    } else if constexpr (std::same_as<F, boost::json::object>) {
        if (const auto* p = v.if_object()) return boost::json::object(*p, boost::json::storage_ptr());
        return std::unexpected(invalid_type(v, "an object"));
    } else if constexpr (std::same_as<F, boost::json::array>) {
        if (const auto* p = v.if_array()) return boost::json::array(*p, boost::json::storage_ptr());
        return std::unexpected(invalid_type(v, "an array"));
    } else if constexpr (IsVector<F>::value) {
        const auto* arr = v.if_array();
        if (!arr) return std::unexpected(invalid_type(v, "a sequence"));
        F out;
        out.reserve(arr->size());
        for (const auto& e : *arr) {
            auto item = from_json<typename F::value_type>(e);
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    } else if constexpr (Described<F>) {
        return record_from_json<F>(v);
    } else {
        static_assert(sizeof(F) == 0, "unsupported record field type");
    }
}

// Query values arrive as texts; only scalar fields make sense there.
template <class F>
std::expected<F, std::string> from_text(std::string_view s) {
    if constexpr (requires { { Codec<F>::from_text(s) } -> std::same_as<std::expected<F, std::string>>; }) {
        return Codec<F>::from_text(s);
    } else if constexpr (IsOptional<F>::value) {
        auto inner = from_text<typename F::value_type>(s);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return F{std::move(*inner)};
    } else if constexpr (std::same_as<F, std::string>) {
        return std::string(s);
    } else if constexpr (std::same_as<F, bool>) {
        if (s == "true") return true;
        if (s == "false") return false;
        return std::unexpected(fmt::format("invalid value: string \"{}\", expected a boolean", s));
    } else if constexpr (Integer<F> || std::floating_point<F>) {
        // from_chars takes no "+" and, for unsigned types, no "-": exactly plain decimal.
        F out{};
        const char* end = s.data() + s.size();
        auto [ptr, ec] = std::from_chars(s.data(), end, out);
        if (s.empty() || ec != std::errc{} || ptr != end) {
            if constexpr (Integer<F>)
                return std::unexpected(fmt::format("invalid value: string \"{}\", expected {}", s, integer_name<F>()));
            else
                return std::unexpected(fmt::format("invalid value: string \"{}\", expected f64", s));
        }
        return out;
    } else {
        return std::unexpected(fmt::format("invalid type: string \"{}\", expected a structured value", s));
    }
}

template <class F>
boost::json::value to_json(const F& f) {
    if constexpr (requires { { Codec<F>::to_json(f) } -> std::convertible_to<boost::json::value>; }) {
        return Codec<F>::to_json(f);
    } else if constexpr (IsOptional<F>::value) {
        if (!f) return nullptr;
        return to_json(*f);
    } else if constexpr (std::same_as<F, bool>) {
        return f;
    } else if constexpr (Integer<F>) {
        if constexpr (std::is_signed_v<F>)
            return static_cast<std::int64_t>(f);
        else
            return static_cast<std::uint64_t>(f);
    } else if constexpr (std::floating_point<F>) {
        return static_cast<double>(f);
    } else if constexpr (std::same_as<F, std::string>) {
        return boost::json::string(f);
    } else if constexpr (std::same_as<F, boost::json::value> || std::same_as<F, boost::json::object> ||
                         std::same_as<F, boost::json::array>) {
        return f;
    } else if constexpr (IsVector<F>::value) {
        boost::json::array arr;
        arr.reserve(f.size());
        for (const auto& e : f) arr.push_back(to_json(e));
        return arr;
    } else if constexpr (Described<F>) {
        return write_record(f);
    } else {
        static_assert(sizeof(F) == 0, "unsupported record field type");
    }
}

// The compact form of to_json(f), printed straight into `out`.
template <class F>
void field_to(std::string& out, const F& f) {
    if constexpr (requires { { Codec<F>::to_json(f) } -> std::convertible_to<boost::json::value>; }) {
        compact_to(out, Codec<F>::to_json(f));
    } else if constexpr (IsOptional<F>::value) {
        if (f)
            field_to(out, *f);
        else
            out += "null";
    } else if constexpr (std::same_as<F, bool>) {
        out += f ? "true" : "false";
    } else if constexpr (Integer<F>) {
        integer_to(out, static_cast<std::conditional_t<std::is_signed_v<F>, std::int64_t, std::uint64_t>>(f));
    } else if constexpr (std::floating_point<F>) {
        out += format_double(static_cast<double>(f));
    } else if constexpr (std::same_as<F, std::string>) {
        quoted_to(out, f);
    } else if constexpr (std::same_as<F, boost::json::value>) {
        compact_to(out, f);
    } else if constexpr (std::same_as<F, boost::json::object> || std::same_as<F, boost::json::array>) {
        compact_to(out, boost::json::value(f));
    } else if constexpr (IsVector<F>::value) {
        out += '[';
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (i > 0) out += ',';
            field_to(out, f[i]);
        }
        out += ']';
    } else if constexpr (Described<F>) {
        write_record_to(out, f);
    } else {
        static_assert(sizeof(F) == 0, "unsupported record field type");
    }
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(Describe<T>::fields)), ...);
    }(std::make_index_sequence<field_count<T>>{});
}

template <class F>
struct MemberType;
template <class C, class M>
struct MemberType<Field<C, M>> {
    using type = M;
};
template <class FD>
using member_t = typename MemberType<std::remove_cvref_t<FD>>::type;

// Declaration order decides which missing field is named.
template <class T>
std::optional<std::string> first_missing(const std::array<bool, field_count<T>>& seen) {
    std::optional<std::string> missing;
    for_each_field<T>([&](auto idx, const auto& fd) {
        if (missing || seen[idx]) return;
        if constexpr (!IsOptional<member_t<decltype(fd)>>::value)
            missing = fmt::format("missing field `{}`", fd.name);
    });
    return missing;
}

template <Described T>
std::expected<T, std::string> record_from_json(const boost::json::value& v) {
    T rec{};
    std::optional<std::string> err;
    if (const auto* arr = v.if_array(); arr && positional_v<T>) {
        if (arr->size() != field_count<T>)
            return std::unexpected(
                fmt::format("invalid length {}, expected {} elements", arr->size(), field_count<T>));
        for_each_field<T>([&](auto idx, const auto& fd) {
            if (err) return;
            auto r = from_json<member_t<decltype(fd)>>((*arr)[idx]);
            if (r)
                rec.*fd.member = std::move(*r);
            else
                err = std::move(r.error());
        });
        if (err) return std::unexpected(std::move(*err));
        return rec;
    }
    const auto* obj = v.if_object();
    if (!obj) return std::unexpected(invalid_type(v, "an object"));
    std::array<bool, field_count<T>> seen{};
    // Document order for type errors, like a streaming reader would meet them.
    for (const auto& kv : *obj) {
        const std::string_view key(kv.key().data(), kv.key().size());
        for_each_field<T>([&](auto idx, const auto& fd) {
            if (err || seen[idx] || fd.name != key) return;
            seen[idx] = true;
            auto r = from_json<member_t<decltype(fd)>>(kv.value());
            if (r)
                rec.*fd.member = std::move(*r);
            else
                err = std::move(r.error());
        });
        if (err) return std::unexpected(std::move(*err));
    }
    if (auto m = first_missing<T>(seen)) return std::unexpected(std::move(*m));
    return rec;
}

// ---- the quick reader ----

// Reads the plain documents the hot callbacks send without building them: one object whose
// strings have no escapes, whose numbers are integers of at most 18 digits, whose nested
// containers are shallow, and where no key repeats. Anything else, a fault included,
// makes a call return false (or -1); the caller then reads the text the ordinary way, which
// meets the same fault and names it. So this never words an error itself.
class QuickReader {
public:
    enum class Kind : unsigned char { string, integer, true_, false_, null, object, array, other };

    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The opening brace of the top object.
    bool open() {
        p_ = skip_blanks(p_);
        if (p_ == end_ || *p_ != '{') return false;
        ++p_;
        return true;
    }
    // The next member of the top object up to its value: 1 with its key, 0 at the closing brace,
    // -1 when the text is not one of ours.
    int next_key(std::string_view& key) {
        // Each step tries the character a compact text has there before it looks for blanks.
        if (!at(first_ ? '"' : ',')) {
            p_ = skip_blanks(p_);
            if (p_ == end_) return -1;
            if (*p_ == '}') {
                ++p_;
                return 0;
            }
        }
        if (!first_) {
            if (*p_ != ',') return -1;
            ++p_;
            if (!at('"')) p_ = skip_blanks(p_);
        }
        first_ = false;
        if (!at('"') || !string(key)) return -1;
        if (!at(':')) p_ = skip_blanks(p_);
        if (!at(':')) return -1;
        ++p_;
        if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') p_ = skip_blanks(p_);
        return p_ == end_ ? -1 : 1;
    }
    // What the value at hand is (next_key leaves the reader on its first character).
    Kind peek() const {
        switch (*p_) {
            case '"': return Kind::string;
            case 't': return Kind::true_;
            case 'f': return Kind::false_;
            case 'n': return Kind::null;
            case '{': return Kind::object;
            case '[': return Kind::array;
            case '-': return Kind::integer;
            default: return static_cast<unsigned char>(*p_ - '0') < 10 ? Kind::integer : Kind::other;
        }
    }
    // Each reads a value of the kind peek() gave.
    bool string(std::string_view& s) {
        const char* begin = p_ + 1;
        const char* q = plain_end(begin);
        if (q == end_ || *q != '"') [[unlikely]]
            return string_rest(s, q);
        s = std::string_view(begin, static_cast<std::size_t>(q - begin));
        p_ = q + 1;
        return true;
    }
    bool integer(std::int64_t& i);
    bool literal(Kind k);
    // Any value, made in the default memory.
    bool value(boost::json::value& out) { return build(out, 0); }
    // A member no field takes: its key must be new, its value valid.
    bool skip_unknown(std::string_view key);
    // Only blanks after the top object.
    bool finish() { return skip_blanks(p_) == end_; }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr std::size_t kMaxUnknown = 8;

    bool at(char c) const { return p_ != end_ && *p_ == c; }
    const char* skip_blanks(const char* p) const {
        // Compact texts have no blanks at all: one test for the usual case.
        while (p != end_ && static_cast<unsigned char>(*p) <= ' ' &&
               (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
        return p;
    }
    // The end of the run of printable ASCII other than quote and backslash that starts at `q`.
    const char* plain_end(const char* q) const {
#if defined(__SSE2__)
        // 16 at a time; signed, "below 0x20" also catches the bytes from 0x80 up.
        while (end_ - q >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) return q + std::countr_zero(mask);
            q += 16;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            while (end_ - q >= 8) {
                const unsigned n = first_stop(q);
                q += n;
                if (n < 8) return q;
            }
        }
        return plain_run(q);
    }
    // The first byte of the 8 at `q` that ends a plain run (a quote, a backslash, a control
    // character or a byte of 0x80 and above), or 8. Each test can flag a byte wrongly only above
    // one it flagged rightly (through a borrow), so the lowest flag is exact.
    static unsigned first_stop(const char* q) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        std::uint64_t x;
        std::memcpy(&x, q, sizeof x);
        const std::uint64_t ascii_stop = (x - ones * 0x20) | ((x ^ (ones * '"')) - ones) | ((x ^ (ones * '\\')) - ones);
        const std::uint64_t hit = ((ascii_stop & ~x) | x) & high;
        return hit ? static_cast<unsigned>(std::countr_zero(hit)) / 8 : 8;
    }
    // The same, a byte at a time, for the last few bytes of the text.
    const char* plain_run(const char* q) const {
        while (q != end_) {
            const auto c = static_cast<unsigned char>(*q);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++q;
        }
        return q;
    }
    // string() from `q` on, where the plain run stopped short of the closing quote.
    bool string_rest(std::string_view& s, const char* q);
    bool build(boost::json::value& out, int depth);
    std::size_t count_rest() const;

    const char* p_;
    const char* end_;
    bool first_ = true;
    std::size_t unknown_count_ = 0;
    std::array<std::string_view, kMaxUnknown> unknown_;
};

// Field types the quick reader fills itself; a record with any other kind of field is always
// read the ordinary way.
template <class F>
constexpr bool quick_field_v = [] {
    if constexpr (HasCodec<F>)
        return false;
    else if constexpr (IsOptional<F>::value)
        return quick_field_v<typename F::value_type>;
    else
        return std::same_as<F, std::string> || std::same_as<F, bool> || Integer<F> || std::floating_point<F> ||
               std::same_as<F, boost::json::value> || std::same_as<F, boost::json::object> ||
               std::same_as<F, boost::json::array>;
}();

template <class T>
constexpr bool quick_record_v = [] {
    bool all = true;
    for_each_field<T>([&](auto, const auto& fd) { all = all && quick_field_v<member_t<decltype(fd)>>; });
    return all;
}();

// The value at hand into `out`, as from_json<F> would make it; false where from_json<F> would
// refuse it, and wherever the quick reader gives up.
template <class F>
[[gnu::always_inline]] inline bool quick_field(QuickReader& r, F& out) {
    using Kind = QuickReader::Kind;
    const Kind k = r.peek();
    if constexpr (IsOptional<F>::value) {
        if (k == Kind::null) {
            out.reset();
            return r.literal(k);
        }
        if (!out) out.emplace();
        return quick_field(r, *out);
    } else if constexpr (std::same_as<F, std::string>) {
        std::string_view s;
        if (k != Kind::string || !r.string(s)) return false;
        // Written in place: assign() takes the general replace path, a call and more for a few bytes.
        // (The size handed to the writer is the new capacity with this libstdc++, not s.size().)
        out.resize_and_overwrite(s.size(), [s](char* p, std::size_t) {
            std::memcpy(p, s.data(), s.size());
            return s.size();
        });
        return true;
    } else if constexpr (std::same_as<F, bool>) {
        if (k != Kind::true_ && k != Kind::false_) return false;
        out = k == Kind::true_;
        return r.literal(k);
    } else if constexpr (Integer<F> || std::floating_point<F>) {
        std::int64_t i = 0;
        if (k != Kind::integer || !r.integer(i)) return false;
        if constexpr (Integer<F>) {
            if (!std::in_range<F>(i)) return false;
            out = static_cast<F>(i);
        } else {
            out = static_cast<F>(static_cast<double>(i));
        }
        return true;
    } else if constexpr (std::same_as<F, boost::json::value>) {
        return r.value(out);  // whatever `out` held is replaced
    } else {
        // boost::json::object or array
        if (k != (std::same_as<F, boost::json::object> ? Kind::object : Kind::array)) return false;
        boost::json::value v;
        if (!r.value(v)) return false;
        if constexpr (std::same_as<F, boost::json::object>)
            out = std::move(v.get_object());
        else
            out = std::move(v.get_array());
        return true;
    }
}

// Fills `rec` (as made by T{}) from a plain object text; false leaves `rec` half filled and the
// text to the ordinary reader.
template <class T>
bool quick_record(std::string_view text, T& rec) {
    QuickReader r(text);
    if (!r.open()) return false;
    std::array<bool, field_count<T>> seen{};
    for (;;) {
        std::string_view key;
        const int got = r.next_key(key);
        if (got == 0) break;
        if (got < 0) return false;
        bool known = false, ok = false;
        for_each_field<T>([&](auto idx, const auto& fd) {
            if (known || fd.name != key) return;
            known = true;
            ok = !seen[idx] && quick_field(r, rec.*fd.member);
            seen[idx] = true;
        });
        if (!known) ok = r.skip_unknown(key);
        if (!ok) return false;
    }
    if (!r.finish()) return false;
    // A missing required field is named by the ordinary reader.
    bool complete = true;
    for_each_field<T>([&](auto idx, const auto& fd) {
        if constexpr (!IsOptional<member_t<decltype(fd)>>::value) complete = complete && seen[idx];
    });
    return complete;
}

// The ordinary reader: a strict parse into scratch memory, then the fields copied out.
template <class T>
std::expected<T, std::string> read_record_parsed(std::string_view text) {
    // The parsed document only lives until its fields are copied out.
    unsigned char scratch[4096];
    boost::json::monotonic_resource arena(scratch, sizeof scratch);
    auto v = parse_strict(text, &arena);
    if (!v) return std::unexpected(std::move(v.error()));
    return record_from_json<T>(*v);
}

}  // namespace detail

template <class T>
std::expected<T, std::string> read_record(const boost::json::value& v) {
    static_assert(detail::Described<T>, "read_record needs a Describe<T> specialisation");
    return detail::record_from_json<T>(v);
}

template <class T>
std::expected<T, std::string> read_record(std::string_view text) {
    static_assert(detail::Described<T>, "read_record needs a Describe<T> specialisation");
    if constexpr (detail::quick_record_v<T>) {
        std::expected<T, std::string> rec{std::in_place};
        if (detail::quick_record(text, *rec)) return rec;
    }
    return detail::read_record_parsed<T>(text);
}

template <class T>
std::optional<std::string> read_record_into(std::string_view text, T& rec) {
    static_assert(detail::Described<T>, "read_record_into needs a Describe<T> specialisation");
    if constexpr (detail::quick_record_v<T>) {
        if (detail::quick_record(text, rec)) return std::nullopt;
    }
    auto r = detail::read_record_parsed<T>(text);
    if (!r) return std::move(r.error());
    rec = std::move(*r);
    return std::nullopt;
}

template <class T>
std::expected<T, std::string> read_query_record(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static_assert(detail::Described<T>, "read_query_record needs a Describe<T> specialisation");
    T rec{};
    std::array<bool, detail::field_count<T>> seen{};
    std::optional<std::string> err;
    for (const auto& [key, text] : pairs) {
        detail::for_each_field<T>([&](auto idx, const auto& fd) {
            if (err || fd.name != key) return;
            if (seen[idx]) {
                err = fmt::format("duplicate field `{}`", fd.name);
                return;
            }
            seen[idx] = true;
            auto r = detail::from_text<detail::member_t<decltype(fd)>>(text);
            if (r)
                rec.*fd.member = std::move(*r);
            else
                err = std::move(r.error());
        });
        if (err) return std::unexpected(std::move(*err));
    }
    if (auto m = detail::first_missing<T>(seen)) return std::unexpected(std::move(*m));
    return rec;
}

template <class T>
boost::json::value write_record(const T& rec) {
    static_assert(detail::Described<T>, "write_record needs a Describe<T> specialisation");
    boost::json::object obj;
    obj.reserve(detail::field_count<T>);
    detail::for_each_field<T>([&](auto, const auto& fd) {
        obj.insert_or_assign(boost::json::string_view(fd.name.data(), fd.name.size()), detail::to_json(rec.*fd.member));
    });
    return obj;
}

template <class T>
void write_record_to(std::string& out, const T& rec) {
    static_assert(detail::Described<T>, "write_record_to needs a Describe<T> specialisation");
    out += '{';
    detail::for_each_field<T>([&](auto i, const auto& fd) {
        if constexpr (decltype(i)::value > 0) out += ',';
        detail::quoted_to(out, fd.name);
        out += ':';
        detail::field_to(out, rec.*fd.member);
    });
    out += '}';
}

}  // namespace zeri::core::json
