/*
 * Writes and reads AMF0, the typed binary values that RTMP commands are made of. Amf0Writer
 * appends pieces in the order its caller asks for, while encode_amf0 writes a whole Amf0Value
 * tree, calling itself for nested values. Decoder goes the other way: all() loops over the
 * top-level values, and value() and properties() call each other for nested ones, passing the
 * depth along up to kAmf0MaxDepth. They share one reader position, so fields must be read in wire
 * order.
 */
#include "rtmp/amf0.h"

#include <bit>
#include <cstring>

#include "media/common/reader.h"

namespace zeri::rtmp {

namespace {

using media::common::ByteReader;

// Writes the highest byte first whatever the host's byte order: 1.0 has the bits
// 0x3FF0000000000000 and goes out as 3F F0 and six zero bytes.
void put_double(Buffer& out, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void put_marker(Buffer& out, Amf0Marker m) { out.push_back(static_cast<std::uint8_t>(m)); }

// The length field has 16 bits, so length and bytes are cut together: a key of 70000 bytes goes
// out as 65535, and what follows still lines up.
void put_short_text(Buffer& out, std::string_view text) {
    const auto n = std::min<std::size_t>(text.size(), 0xFFFF);
    put_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length must fit in 32 bits; unlike the short form, nothing is cut here.
void put_long_text(Buffer& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// An empty key and the end marker, the three bytes 00 00 09.
void put_end(Buffer& out) {
    put_u16(out, 0);
    put_marker(out, Amf0Marker::ObjectEnd);
}

}  // namespace

Amf0Writer& Amf0Writer::number(double v) {
    put_marker(out_, Amf0Marker::Number);
    put_double(out_, v);
    return *this;
}

Amf0Writer& Amf0Writer::boolean(bool v) {
    put_marker(out_, Amf0Marker::Boolean);
    out_.push_back(v ? 1 : 0);
    return *this;
}

Amf0Writer& Amf0Writer::string(std::string_view v) {
    // 65535 bytes still fit the short form and 65536 take the long one, so put_short_text does not
    // cut anything here.
    if (v.size() > 0xFFFF) {
        put_marker(out_, Amf0Marker::LongString);
        put_long_text(out_, v);
    } else {
        put_marker(out_, Amf0Marker::String);
        put_short_text(out_, v);
    }
    return *this;
}

Amf0Writer& Amf0Writer::null() {
    put_marker(out_, Amf0Marker::Null);
    return *this;
}

Amf0Writer& Amf0Writer::undefined() {
    put_marker(out_, Amf0Marker::Undefined);
    return *this;
}

// The caller goes on with key() and one value for each property and closes with object_end(); the
// writer does not check the pairing.
Amf0Writer& Amf0Writer::object_begin() {
    put_marker(out_, Amf0Marker::Object);
    return *this;
}

// The count is written as given and does not replace object_end(): the decoder below reads up to
// the end marker and only stores the count.
Amf0Writer& Amf0Writer::ecma_array_begin(std::uint32_t count) {
    put_marker(out_, Amf0Marker::EcmaArray);
    put_u32(out_, count);
    return *this;
}

// A key has no marker of its own, just length and bytes, so it may only stand where a property is
// due.
Amf0Writer& Amf0Writer::key(std::string_view k) {
    put_short_text(out_, k);
    return *this;
}

Amf0Writer& Amf0Writer::object_end() {
    put_end(out_);
    return *this;
}

// Writes the name, the transaction number, a null and then the texts. For "play", 1 and the text
// "a" that is 7 + 9 + 1 + 4 = 21 bytes.
Buffer make_command_body(std::string_view name, double transaction, std::initializer_list<std::string_view> texts) {
    Buffer body;
    Amf0Writer w(body);
    w.string(name).number(transaction).null();
    for (auto t : texts) w.string(t);
    return body;
}

// The first of duplicate keys wins. The pointer leads into this value and is good only while its
// properties stay unchanged.
const Amf0Value* Amf0Value::property(std::string_view key) const {
    for (const auto& p : properties)
        if (p.key == key) return &p.value;
    return nullptr;
}

// The empty view stands for a missing property, one of another kind and an empty string alike. The
// view points into the property's text.
std::string_view Amf0Value::string_property(std::string_view key) const {
    const Amf0Value* v = property(key);
    return v && v->is_string() ? std::string_view(v->text) : std::string_view();
}

namespace {

bool is_value_kind(Amf0Marker m) {
    switch (m) {
        case Amf0Marker::Number:
        case Amf0Marker::Boolean:
        case Amf0Marker::String:
        case Amf0Marker::Object:
        case Amf0Marker::Null:
        case Amf0Marker::Undefined:
        case Amf0Marker::Reference:
        case Amf0Marker::EcmaArray:
        case Amf0Marker::StrictArray:
        case Amf0Marker::Date:
        case Amf0Marker::LongString:
        case Amf0Marker::Unsupported:
        case Amf0Marker::XmlDocument:
        case Amf0Marker::TypedObject: return true;
        case Amf0Marker::ObjectEnd: return false;
    }
    // Reached by a byte cast to the enum that matches none of the names above.
    return false;
}

class Decoder {
public:
    explicit Decoder(ByteView bytes) : in_(bytes) {}

    // Values up to the end or the first fault; with `keep_partial` the value the fault broke
    // into is kept too, with what of it came before the fault.
    std::expected<void, std::string> all(std::vector<Amf0Value>& values, bool keep_partial) {
        while (!in_.empty()) {
            Amf0Value v;
            // The value is filled in place through the reference, so after a fault it holds what
            // was read up to there.
            auto ok = value(0, v);
            if (!ok) {
                if (keep_partial) values.push_back(std::move(v));
                return ok;
            }
            values.push_back(std::move(v));
        }
        return {};
    }

private:
    using Result = std::expected<void, std::string>;

    // Most callers pass the position taken before the element was read, so the message points at
    // its start and not at the byte where input ran out.
    std::unexpected<std::string> fail(std::string_view what, std::size_t at) const {
        return std::unexpected(fmt::format("{} at offset {}", what, at));
    }

    // Copies the bytes, so decoded values do not depend on the input buffer.
    std::optional<std::string> text(std::size_t length) {
        auto b = in_.bytes(length);
        if (!b) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(b->data()), b->size());
    }

    std::optional<double> number() {
        auto bits = in_.u64();
        if (!bits) return std::nullopt;
        return std::bit_cast<double>(*bits);
    }

    // Properties up to the end marker (an empty key followed by 0x09), added to `into` as they
    // are read.
    Result properties(Amf0Value& into, int depth) {
        for (;;) {
            const std::size_t at = in_.position();
            auto length = in_.u16();
            if (!length) return fail("truncated property name", at);
            // An empty key ends the object only if 0x09 follows: 00 00 09 closes it, while 00 00
            // 05 is a property with an empty name and a null value.
            if (*length == 0) {
                auto rest = in_.rest();
                if (rest.empty()) return fail("object without its end", at);
                if (rest[0] == static_cast<std::uint8_t>(Amf0Marker::ObjectEnd)) {
                    in_.skip(1);
                    return {};
                }
            }
            auto key = text(*length);
            if (!key) return fail("truncated property name", at);
            // Checked before the property is added, so what a fault leaves stays decodable.
            if (depth + 1 > kAmf0MaxDepth) return fail("values nested too deep", in_.position());
            // Added before its value is read, so a fault inside keeps the key. The reference to
            // the new element stays valid, since the nested call adds to that element's own lists
            // and not to this one.
            into.properties.push_back({std::move(*key), Amf0Value{}});
            auto ok = value(depth + 1, into.properties.back().value);
            if (!ok) return ok;
        }
    }

    // Top-level values have depth 0 and each property or item is one deeper. The caller hands in a
    // fresh value; the marker read here decides which of its fields get filled.
    Result value(int depth, Amf0Value& v) {
        const std::size_t at = in_.position();
        if (depth > kAmf0MaxDepth) return fail("values nested too deep", at);
        auto marker = in_.u8();
        if (!marker) return fail("missing value", at);
        // A value broken off keeps its kind; one of no kind we read stays a null.
        const auto kind = static_cast<Amf0Marker>(*marker);
        if (is_value_kind(kind)) v.kind = kind;
        switch (kind) {
            case Amf0Marker::Number: {
                auto n = number();
                if (!n) return fail("truncated number", at);
                v.number = *n;
                return {};
            }
            case Amf0Marker::Boolean: {
                auto b = in_.u8();
                if (!b) return fail("truncated boolean", at);
                v.boolean = *b != 0;
                return {};
            }
            case Amf0Marker::String: {
                auto length = in_.u16();
                // A cut length and a cut text end in the same fault, because a missing length
                // skips the read.
                auto t = length ? text(*length) : std::nullopt;
                if (!t) return fail("truncated string", at);
                v.text = std::move(*t);
                return {};
            }
            case Amf0Marker::LongString:
            case Amf0Marker::XmlDocument: {
                auto length = in_.u32();
                auto t = length ? text(*length) : std::nullopt;
                if (!t) return fail("truncated long string", at);
                v.text = std::move(*t);
                return {};
            }
            case Amf0Marker::Object: return properties(v, depth);
            case Amf0Marker::TypedObject: {
                auto length = in_.u16();
                auto name = length ? text(*length) : std::nullopt;
                if (!name) return fail("truncated class name", at);
                // The class name shares the `text` field with strings; the properties that follow
                // are read like a plain object's.
                v.text = std::move(*name);
                return properties(v, depth);
            }
            case Amf0Marker::EcmaArray: {
                auto count = in_.u32();
                if (!count) return fail("truncated array count", at);
                // Kept so that encode_amf0 can write it back; how many properties are read depends
                // on the end marker alone.
                v.declared_count = *count;
                return properties(v, depth);
            }
            case Amf0Marker::StrictArray: {
                auto count = in_.u32();
                if (!count) return fail("truncated array count", at);
                // Every item takes at least a byte: a count larger than the bytes fails below,
                // and nothing is reserved on its word.
                for (std::uint32_t i = 0; i < *count; ++i) {
                    if (depth + 1 > kAmf0MaxDepth) return fail("values nested too deep", in_.position());
                    // Added before it is read, so an array broken off in its third item keeps
                    // three, the last one partial.
                    v.items.emplace_back();
                    auto ok = value(depth + 1, v.items.back());
                    if (!ok) return ok;
                }
                return {};
            }
            case Amf0Marker::Date: {
                auto n = number();
                auto zone = n ? in_.u16() : std::nullopt;
                if (!zone) return fail("truncated date", at);
                v.number = *n;
                // The zone is kept as its raw 16 bits in `index`, the field a reference uses for
                // its number.
                v.index = *zone;
                return {};
            }
            case Amf0Marker::Reference: {
                auto index = in_.u16();
                if (!index) return fail("truncated reference", at);
                v.index = *index;
                return {};
            }
            case Amf0Marker::Null:
            case Amf0Marker::Undefined:
            case Amf0Marker::Unsupported:
                return {};
            case Amf0Marker::ObjectEnd:
                // properties() consumes the closing marker itself, so one met here stands where a
                // value was due.
                return fail("object end outside an object", at);
        }
        // Bytes the switch does not name fall through to here; 0x20 gives "value type 0x20 is not
        // read". Their length is unknown, so decoding cannot go on past them.
        return fail(fmt::format("value type 0x{:02X} is not read", *marker), at);
    }

    ByteReader in_;
};

// The caller writes the marker and any class name or count first; this adds the properties and the
// end marker, even when there are none.
void encode_properties(const Amf0Value& value, Buffer& out) {
    for (const auto& p : value.properties) {
        put_short_text(out, p.key);
        encode_amf0(p.value, out);
    }
    put_end(out);
}

}  // namespace

// Values are appended to what `out` already holds. After a fault it keeps the complete values and
// the broken one, so callers can use both the error and the result.
std::expected<void, std::string> decode_amf0_into(ByteView bytes, std::vector<Amf0Value>& out) {
    return Decoder(bytes).all(out, true);
}

// All or nothing: one fault drops the values read before it. Empty input is no fault and gives an
// empty list.
std::expected<std::vector<Amf0Value>, std::string> decode_amf0(ByteView bytes) {
    std::vector<Amf0Value> values;
    auto ok = Decoder(bytes).all(values, false);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return values;
}

// The kind alone decides which fields are written, so it must agree with the fields that are set.
// The recursion goes as deep as the tree.
void encode_amf0(const Amf0Value& value, Buffer& out) {
    put_marker(out, value.kind);
    switch (value.kind) {
        case Amf0Marker::Number: put_double(out, value.number); return;
        case Amf0Marker::Boolean: out.push_back(value.boolean ? 1 : 0); return;
        // The kind is not changed to fit the text: a String of more than 65535 bytes is cut here,
        // where Amf0Writer::string would switch to the long form.
        case Amf0Marker::String: put_short_text(out, value.text); return;
        case Amf0Marker::LongString:
        case Amf0Marker::XmlDocument: put_long_text(out, value.text); return;
        case Amf0Marker::Object: encode_properties(value, out); return;
        case Amf0Marker::TypedObject:
            put_short_text(out, value.text);
            encode_properties(value, out);
            return;
        case Amf0Marker::EcmaArray:
            // The stored count goes out even if the number of properties differs, so a decoded
            // array keeps the count it came with.
            put_u32(out, value.declared_count);
            encode_properties(value, out);
            return;
        case Amf0Marker::StrictArray:
            // Here the count must be the real number of items, since a strict array has no end
            // marker and a reader relies on the count.
            put_u32(out, static_cast<std::uint32_t>(value.items.size()));
            for (const auto& item : value.items) encode_amf0(item, out);
            return;
        case Amf0Marker::Date:
            put_double(out, value.number);
            put_u16(out, value.index);
            return;
        case Amf0Marker::Reference: put_u16(out, value.index); return;
        // For these kinds the marker written above is the whole value.
        case Amf0Marker::Null:
        case Amf0Marker::Undefined:
        case Amf0Marker::Unsupported:
        case Amf0Marker::ObjectEnd: return;
    }
}

}  // namespace zeri::rtmp
