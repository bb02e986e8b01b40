// The AMF0 decoder against hand-written bytes of every value kind, its refusals, and the writer.
#include <gtest/gtest.h>

#include "rtmp/amf0.h"
#include "support/rtmp_chunks.h"

namespace amf0_test {

using namespace zeri::rtmp;
using zeri::test::hex;

// Drives the AMF0 decoder and writer with short hand-made byte strings and compares the outcome as
// compact text. describe and describe_properties call each other to flatten a nested value, which
// is why one is declared ahead, and describe_all puts the decoding in front of them, so a table
// row needs just bytes and text. The refusal test also looks at the values kept in front of a
// fault, and the encoder tests send values out as bytes and read them back.
std::string describe(const Amf0Value& v);

// A comma follows each property, the last one too, so an object with one property reads {k:null,}.
// The stored order shows in the text, so a reordering fails a comparison.
std::string describe_properties(const Amf0Value& v) {
    std::string out = "{";
    for (const auto& p : v.properties) out += p.key + ":" + describe(p.value) + ",";
    return out + "}";
}

// The prefixes keep apart kinds that share a field: String, LongString and XmlDocument all hold
// text, and Number and Date both use number.
std::string describe(const Amf0Value& v) {
    switch (v.kind) {
        case Amf0Marker::Number: return fmt::format("n:{}", v.number);
        case Amf0Marker::Boolean: return fmt::format("b:{}", v.boolean);
        case Amf0Marker::String: return "s:" + v.text;
        case Amf0Marker::LongString: return "ls:" + v.text;
        case Amf0Marker::XmlDocument: return "xml:" + v.text;
        case Amf0Marker::Object: return describe_properties(v);
        case Amf0Marker::TypedObject: return "typed:" + v.text + describe_properties(v);
        // The declared count stands beside the properties actually read because the two may
        // differ: a count of 7 with one property gives ecma7{a:b:true,}.
        case Amf0Marker::EcmaArray: return fmt::format("ecma{}", v.declared_count) + describe_properties(v);
        case Amf0Marker::StrictArray: {
            std::string out = "[";
            for (const auto& i : v.items) out += describe(i) + ",";
            return out + "]";
        }
        // The time zone appears as its raw unsigned 16 bits, so FFC4 shows as 65476.
        case Amf0Marker::Date: return fmt::format("date:{}/{}", v.number, v.index);
        case Amf0Marker::Reference: return fmt::format("ref:{}", v.index);
        case Amf0Marker::Null: return "null";
        case Amf0Marker::Undefined: return "undefined";
        case Amf0Marker::Unsupported: return "unsupported";
        case Amf0Marker::ObjectEnd: return "end";
    }
    return "?";
}

// On an error the message comes back alone, without the values read before it. On success a space
// follows each value, so the expected texts end in one, and empty input gives empty text.
std::string describe_all(ByteView bytes) {
    auto values = decode_amf0(bytes);
    if (!values) return "error: " + values.error();
    std::string out;
    for (const auto& v : *values) out += describe(v) + " ";
    return out;
}

TEST(Amf0Decoder, ReadsEveryKind) {
    struct Case {
        const char* bytes;
        const char* values;
    };
    // Some rows hold edges. The boolean bytes 01 and 7F both read as true. A zero-length property
    // name ends an object only when 09 comes after it; followed by a string it is an ordinary
    // property. A reference is big-endian: 0102 is 1 * 256 + 2 = 258.
    const Case cases[] = {
        {"", ""},
        {"00 3FF8000000000000", "n:1.5 "},
        {"01 00 01 01 01 7F", "b:false b:true b:true "},
        {"02 0000 02 0003 'abc'", "s: s:abc "},
        {"0C 00000002 'hi' 0F 00000003 '<a>'", "ls:hi xml:<a> "},
        {"05 06 0D 07 0102", "null undefined unsupported ref:258 "},
        {"03 0004 'code' 02 0005 'hello' 0001 'n' 00 4000000000000000 000009", "{code:s:hello,n:n:2,} "},
        {"03 000009", "{} "},
        {"03 0000 02 0001 'x' 000009", "{:s:x,} "},
        {"08 00000007 0001 'a' 01 01 000009", "ecma7{a:b:true,} "},
        {"0A 00000002 05 02 0001 'z'", "[null,s:z,] "},
        {"0B 4059000000000000 FFC4", "date:100/65476 "},
        {"10 0003 'Cls' 0001 'k' 05 000009", "typed:Cls{k:null,} "},
        {"03 0001 'o' 03 0001 'p' 08 00000000 000009 000009 000009", "{o:{p:ecma0{},},} "},
        // A command as a server sends it: name, transaction, properties, information.
        {"02 0007 '_result' 00 3FF0000000000000 05 03 0004 'code' 02 001D 'NetConnection.Connect.Success' 000009",
         "s:_result n:1 null {code:s:NetConnection.Connect.Success,} "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(describe_all(hex(c.bytes)), c.values);
    }
}

TEST(Amf0Decoder, RefusesWhatBreaksOffOrIsNotAmf0) {
    std::string deep;
    // Each level takes five bytes, a marker and a count of one, so 65 array headers fill offsets 0
    // to 324 and the refused value starts at 325. Changing the depth limit moves that number.
    for (int i = 0; i <= kAmf0MaxDepth + 1; ++i) deep += "0A 00000001 ";
    deep += "05";
    struct Case {
        std::string bytes;
        const char* error;
    };
    // A value that is cut off is reported at its marker: in 05 02 0005 the null takes offset 0, so
    // the string is at 1. Within an object or array the missing part has its own offset: 03 0001
    // 'a' is four bytes, so the value is missing at 4. The array that claims FFFFFFFF items fails
    // at 7, after five header bytes and two nulls.
    const Case cases[] = {
        {"00 3FF00000", "truncated number at offset 0"},
        {"01", "truncated boolean at offset 0"},
        {"02 00", "truncated string at offset 0"},
        {"05 02 0005 'abc'", "truncated string at offset 1"},
        {"0C 00000010 'abc'", "truncated long string at offset 0"},
        {"03 0001 'a' 05", "truncated property name at offset 5"},
        {"03 0001 'a'", "missing value at offset 4"},
        {"03 0000", "object without its end at offset 1"},
        {"08 0000", "truncated array count at offset 0"},
        {"0A FFFFFFFF 05 05", "missing value at offset 7"},
        {"0B 4059000000000000", "truncated date at offset 0"},
        {"09", "object end outside an object at offset 0"},
        {"04", "value type 0x04 is not read at offset 0"},
        {"11 02", "value type 0x11 is not read at offset 0"},
        {"0E", "value type 0x0E is not read at offset 0"},
        {deep, "values nested too deep at offset 325"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(describe_all(hex(c.bytes)), std::string("error: ") + c.error);
    }
    // What came before the fault is kept for a caller that wants it, down into the object the
    // fault broke.
    std::vector<Amf0Value> kept;
    // The last string states nine bytes and has three. Its property q stays in the inner object,
    // with no text.
    EXPECT_FALSE(decode_amf0_into(
        hex("02 0001 'a' 00 3FF0000000000000 03 0004 'code' 02 0002 'ok' 0001 'o' 03 0001 'p' 05 0001 'q' 02 0009 'cut'"),
        kept));
    // This has to stop the test on failure, because kept[2] is read next.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(describe(kept[2]), "{code:s:ok,o:{p:null,q:s:,},}");

    // What is kept encodes into values that decode again: a value of no known kind is kept as a
    // null, and nothing is kept below the nesting limit.
    std::string deeper;
    // Nested past the limit, so decoding fails, yet what is kept must be shallow enough to decode
    // again after encoding.
    for (int i = 0; i < kAmf0MaxDepth + 3; ++i) deeper += "0A 00000001 ";
    const std::string broken[] = {"03 0004 'code' 02 0002 'ok' 0000 65", deeper + "05"};
    for (const auto& b : broken) {
        SCOPED_TRACE(b);
        std::vector<Amf0Value> partial;
        EXPECT_FALSE(decode_amf0_into(hex(b), partial));
        Buffer out;
        for (const auto& v : partial) encode_amf0(v, out);
        auto again = decode_amf0(out);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->size(), partial.size());
    }
    std::vector<Amf0Value> unknown;
    (void)decode_amf0_into(hex("03 0004 'code' 02 0002 'ok' 0000 65"), unknown);
    ASSERT_EQ(unknown.size(), 1u);
    // 65 is no known marker, but the name before it was already read; the null gives the encoder
    // something to write after that name.
    EXPECT_EQ(describe(unknown[0]), "{code:s:ok,:null,}");
}

TEST(Amf0Decoder, EncodesBackTheSameBytes) {
    // The ecma array declares nine entries and holds one, so its row passes only if the encoder
    // writes the declared count and does not recount.
    const char* cases[] = {
        "00 3FF8000000000000 01 01 02 0003 'abc' 0C 00000002 'hi' 0F 00000000",
        "05 06 0D 07 0102 0B 4059000000000000 FFC4",
        "03 0004 'code' 02 0005 'hello' 0000 05 000009",
        "08 00000009 0001 'a' 01 00 000009 0A 00000002 05 03 000009",
        "10 0003 'Cls' 0001 'k' 05 000009",
        "00 7FF8000000000001",  // a NaN keeps its bits
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const Buffer in = hex(c);
        auto values = decode_amf0(in);
        ASSERT_TRUE(values) << values.error();
        Buffer out;
        for (const auto& v : *values) encode_amf0(v, out);
        // Comparing bytes also works for the NaN row, where comparing the numbers would fail
        // because a NaN is unequal to itself.
        EXPECT_EQ(out, in);
    }
}

TEST(Amf0Writer, StaysWellFormedForAnyText) {
    // Longer than the 65535 bytes a 16-bit length can state. A string value can switch to the long
    // form, but a property name has no such form, so the writer cuts it to 0xFFFF bytes and the
    // object still reads back.
    const std::string big(70000, 'x');
    Buffer out;
    Amf0Writer(out).string(big).object_begin().key(big).null().object_end();
    auto values = decode_amf0(out);
    ASSERT_TRUE(values) << values.error();
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].kind, Amf0Marker::LongString);
    EXPECT_EQ((*values)[0].text, big);
    ASSERT_EQ((*values)[1].properties.size(), 1u);
    EXPECT_EQ((*values)[1].properties[0].key.size(), 0xFFFFu);

    // The longest text a 16-bit length can state, which pins the border between the two string
    // forms.
    Buffer small;
    Amf0Writer(small).string(std::string(0xFFFF, 'y'));
    EXPECT_EQ(small[0], 0x02) << "a text that fits a short string stays one";
}

}  // namespace amf0_test
