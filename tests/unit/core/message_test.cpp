/*
 * Checks both directions of a small JSON message, a 16-bit code with a text: the writer by its
 * exact bytes, the reader by tables of texts it must accept or refuse. The reader takes more forms
 * than the writer makes, so its cases are written by hand and are not round trips.
 */
#include "core/message.h"

#include <gtest/gtest.h>

namespace {

using zeri::core::read_simple_message;
using zeri::core::SimpleMessage;
using zeri::core::write_simple_message;

TEST(SimpleMessage, WrittenCodeFirstWithoutBlanks) {
    EXPECT_EQ(write_simple_message({409, "abc"}), R"({"code":409,"message":"abc"})");
    EXPECT_EQ(write_simple_message({200, ""}), R"({"code":200,"message":""})");
    EXPECT_EQ(write_simple_message({65535, "a \"q\" \\ /\n\x01 \xc3\xa9\xe4\xb8\xad"}),
              "{\"code\":65535,\"message\":\"a \\\"q\\\" \\\\ /\\n\\u0001 \xc3\xa9\xe4\xb8\xad\"}");
}

TEST(SimpleMessage, ReadAcceptsBothFormsAndSkipsOtherKeys) {
    const struct {
        const char* text;
        std::uint16_t code;
        const char* message;
    } cases[] = {
        {R"({"code":409,"message":"abc"})", 409, "abc"},
        {R"({"message":"abc","code":409})", 409, "abc"},
        {R"({"code":400,"data":{"x":[1,null]},"message":"bad","more":null})", 400, "bad"},
        {R"([404,"not found"])", 404, "not found"},
        {" \r\n\t{\"code\":0,\"message\":\"\"}\n ", 0, ""},
        {R"({"code":65535,"message":"\u00e9"})", 65535, "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto m = read_simple_message(c.text);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a message that was read.
        ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
        EXPECT_EQ(m->code, c.code) << c.text;
        EXPECT_EQ(m->message, c.message) << c.text;
    }
}

TEST(SimpleMessage, ReadRefusals) {
    // 70000 is past 65535, 409.0 is refused though its value is whole, and a repeated key is
    // refused even with an equal value.
    for (const char* text : {
             R"({"code":409})",
             R"({"message":"abc"})",
             R"({"code":70000,"message":"abc"})",
             R"({"code":-1,"message":"abc"})",
             R"({"code":"409","message":"abc"})",
             R"({"code":409.0,"message":"abc"})",
             R"({"code":null,"message":"abc"})",
             R"({"code":409,"message":5})",
             R"({"code":409,"message":null})",
             R"({"code":409,"code":409,"message":"abc"})",
             R"({"code":409,"message":"abc","message":"abc"})",
             R"({"code":409,"message":"abc"} x)",
             R"({"code":409,"message":"abc"}{})",
             R"([409])",
             R"([409,"abc",1])",
             R"(["abc",409])",
             R"("abc")",
             "",
         }) {
        EXPECT_FALSE(read_simple_message(text).has_value()) << text;
    }
}

}  // namespace
