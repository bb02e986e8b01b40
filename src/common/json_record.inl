// Template implementation of the typed-record reader (included by common/json.h).
#pragma once
#include <charconv>
#include <concepts>
#include <limits>
#include <type_traits>

namespace zeri::json {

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

}  // namespace detail

template <class T>
std::expected<T, std::string> read_record(const boost::json::value& v) {
    static_assert(detail::Described<T>, "read_record needs a Describe<T> specialisation");
    return detail::record_from_json<T>(v);
}

template <class T>
std::expected<T, std::string> read_record(std::string_view text) {
    // The parsed document only lives until its fields are copied out.
    unsigned char scratch[4096];
    boost::json::monotonic_resource arena(scratch, sizeof scratch);
    auto v = parse_strict(text, &arena);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_record<T>(*v);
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

}  // namespace zeri::json
