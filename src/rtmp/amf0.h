// AMF0, the value encoding of RTMP commands and metadata: a writer for what we send and a
// decoder for what a server answers.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "rtmp/common.h"

namespace zeri::rtmp {

// Appends AMF0 values to a buffer. Texts longer than a short string can hold go out as long
// strings; keys are cut to 65535 bytes, so the bytes stay well-formed whatever the input.
class Amf0Writer {
public:
    explicit Amf0Writer(Buffer& out) : out_(out) {}

    Amf0Writer& number(double v);
    Amf0Writer& boolean(bool v);
    Amf0Writer& string(std::string_view v);
    Amf0Writer& null();
    Amf0Writer& undefined();
    Amf0Writer& object_begin();
    Amf0Writer& ecma_array_begin(std::uint32_t count);
    // A property name inside an object or ECMA array; its value follows.
    Amf0Writer& key(std::string_view k);
    // Ends an object or ECMA array: 00 00 09.
    Amf0Writer& object_end();

private:
    Buffer& out_;
};

enum class Amf0Marker : std::uint8_t {
    Number = 0x00,
    Boolean = 0x01,
    String = 0x02,
    Object = 0x03,
    Null = 0x05,
    Undefined = 0x06,
    Reference = 0x07,
    EcmaArray = 0x08,
    ObjectEnd = 0x09,
    StrictArray = 0x0A,
    Date = 0x0B,
    LongString = 0x0C,
    Unsupported = 0x0D,
    XmlDocument = 0x0F,
    TypedObject = 0x10,
};

// A command body without a command object: the name, the transaction id, null, then the texts.
Buffer make_command_body(std::string_view name, double transaction, std::initializer_list<std::string_view> texts);

struct Amf0Property;

// One decoded value; which members count depends on `kind`.
struct Amf0Value {
    Amf0Marker kind = Amf0Marker::Null;
    double number = 0;                     // Number; Date (milliseconds)
    bool boolean = false;                  // Boolean
    std::string text;                      // String, LongString, XmlDocument; TypedObject's class name
    std::uint16_t index = 0;               // Reference; Date's time zone field as written
    std::uint32_t declared_count = 0;      // EcmaArray: the count it announced, kept as read
    std::vector<Amf0Property> properties;  // Object, EcmaArray, TypedObject
    std::vector<Amf0Value> items;          // StrictArray

    bool is_string() const { return kind == Amf0Marker::String || kind == Amf0Marker::LongString; }
    bool has_properties() const {
        return kind == Amf0Marker::Object || kind == Amf0Marker::EcmaArray || kind == Amf0Marker::TypedObject;
    }
    // The first property of that name, or nullptr.
    const Amf0Value* property(std::string_view key) const;
    // The text of a string property, or "".
    std::string_view string_property(std::string_view key) const;
};

struct Amf0Property {
    std::string key;
    Amf0Value value;
};

// Nesting deeper than this is refused, so a hostile body cannot exhaust the stack.
inline constexpr int kAmf0MaxDepth = 64;

// Every value of the bytes, in order. The error says what was wrong and at which offset.
std::expected<std::vector<Amf0Value>, std::string> decode_amf0(ByteView bytes);
// The same, keeping in `out` the values read before an error and, last, the value the error
// broke into with what of it was whole (an object keeps the properties before the fault).
std::expected<void, std::string> decode_amf0_into(ByteView bytes, std::vector<Amf0Value>& out);

// Writes a decoded value back; decoding the result gives the same value.
void encode_amf0(const Amf0Value& value, Buffer& out);

}  // namespace zeri::rtmp
