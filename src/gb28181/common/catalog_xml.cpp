/*
 * Turns the body of a device's message into UTF-8 and reads a catalog answer out of such text.
 * manscdp_body_to_utf8 settles the encoding; read_catalog_response expects its input already in
 * UTF-8 and walks the tree from the root through read_device_list to read_item, which fills a
 * Channel by way of the kItemFields table. Names the reader does not know are skipped, while a
 * repeated or missing known field or a bad number fails the whole answer with a message. The
 * converter is the one state kept between calls, one per thread.
 */
#include "gb28181/common/catalog_xml.h"

#include <iconv.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "util/utf8.h"

namespace zeri::gb28181::common {

namespace {

// The result is a view into s, so it lasts no longer than the text behind it; text made of blanks
// alone comes back empty.
std::string_view xml_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// All text and CDATA directly inside the element, trimmed.
std::string text_of(const pugi::xml_node& n) {
    // Text inside nested elements is left out, and trimming comes after the joining, so blanks
    // between two pieces stay.
    std::string out;
    for (auto c : n.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return std::string(xml_trim(out));
}

// Reads a whole decimal number that must fit T. The name serves the error message alone.
template <class T>
std::expected<T, std::string> number_of(std::string_view name, std::string_view text) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing at 64 bits before the range check makes 256 an error for an 8-bit field instead of a
    // wrapped 0. The comparison of p with the end refuses trailing characters, as in 12a, and
    // empty text fails too.
    if (text.empty() || text.front() == '-' || ec != std::errc{} || p != text.data() + text.size() ||
        v > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid number in `{}`", name));
    return static_cast<T>(v);
}

// One field of an Item: its two names and where it goes.
struct ItemField {
    std::string_view gb_name;  // empty when the field has only its own name
    std::string_view own_name;
    bool required;
    std::expected<void, std::string> (*set)(Channel&, std::string_view name, std::string text);
};

// The member is a template argument, so setters for different fields share one signature and fit
// the function pointer in ItemField.
template <auto M>
std::expected<void, std::string> set_text(Channel& c, std::string_view, std::string text) {
    c.*M = std::move(text);
    return {};
}

// T has to match the member's type, since it sets the accepted range. On failure the channel's
// field is left as it was.
template <auto M, class T>
std::expected<void, std::string> set_number(Channel& c, std::string_view name, std::string text) {
    auto v = number_of<T>(name, text);
    if (!v) return std::unexpected(std::move(v.error()));
    c.*M = *v;
    return {};
}

// A required row needs a gb_name, because the message for a missing field prints it. The seen
// flags in read_item are indexed by row and take their size from this table.
const std::array<ItemField, 17> kItemFields{{
    {"DeviceID", "device_id", true, set_text<&Channel::device_id>},
    {"Name", "name", true, set_text<&Channel::name>},
    {"", "type", false, set_text<&Channel::type>},
    {"CivilCode", "civil_code", true, set_text<&Channel::civil_code>},
    {"Status", "status", true, set_text<&Channel::status>},
    {"ParentID", "parent_id", true, set_text<&Channel::parent_id>},
    {"Manufacturer", "manufacturer", false, set_text<&Channel::manufacturer>},
    {"Model", "model", false, set_text<&Channel::model>},
    {"Address", "address", false, set_text<&Channel::address>},
    {"Parental", "parental", false, set_number<&Channel::parental, std::uint8_t>},
    {"SafetyWay", "safety_way", false, set_number<&Channel::safety_way, std::uint8_t>},
    {"RegisterWay", "register_way", false, set_number<&Channel::register_way, std::uint8_t>},
    {"Secrecy", "secrecy", false, set_number<&Channel::secrecy, std::uint8_t>},
    {"IPAddress", "ip_address", false, set_text<&Channel::ip_address>},
    {"Port", "port", false, set_number<&Channel::port, std::uint16_t>},
    {"", "start_state", false, set_text<&Channel::start_state>},
    {"", "update_time", false, set_number<&Channel::update_time, std::uint64_t>},
}};

// Attributes and child elements go through the same lookup, so a field may come either way and
// under either name, but once in total: a DeviceID attribute beside a device_id element is a
// duplicate.
std::expected<Channel, std::string> read_item(const pugi::xml_node& item) {
    Channel c;
    std::array<bool, kItemFields.size()> seen{};
    const auto take = [&](std::string_view name, std::string text) -> std::expected<void, std::string> {
        for (std::size_t i = 0; i < kItemFields.size(); ++i) {
            const auto& f = kItemFields[i];
            if (name != f.own_name && (f.gb_name.empty() || name != f.gb_name)) continue;
            // Tested before the setter runs, so a second value does not overwrite the first. The
            // message gives own_name whichever name the item used.
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", f.own_name));
            seen[i] = true;
            return f.set(c, f.own_name, std::move(text));
        }
        // An unknown name is no error, so extra fields in an item do no harm to the rest.
        return {};
    };
    for (auto a : item.attributes())
        if (auto r = take(a.name(), std::string(xml_trim(a.value()))); !r) return std::unexpected(std::move(r.error()));
    for (auto child : item.children()) {
        if (child.type() != pugi::node_element) continue;
        if (auto r = take(child.name(), text_of(child)); !r) return std::unexpected(std::move(r.error()));
    }
    // Presence is what counts here, not content: an empty Name passes as an empty string. An empty
    // Port fails earlier, in number_of.
    for (std::size_t i = 0; i < kItemFields.size(); ++i)
        if (kItemFields[i].required && !seen[i])
            return std::unexpected(fmt::format("missing field `{}`", kItemFields[i].gb_name));
    return c;
}

std::expected<void, std::string> read_device_list(const pugi::xml_node& list, CatalogResponse& out) {
    // The items must stand in one unbroken run; items_closed records that another element has
    // followed them.
    bool have_num = false, have_items = false, items_closed = false;
    // Shared by the attribute and the child element, so Num given both ways is a duplicate.
    const auto set_num = [&](std::string_view text) -> std::expected<void, std::string> {
        if (have_num) return std::unexpected(std::string("duplicate field `Num`"));
        have_num = true;
        auto v = number_of<std::uint32_t>("Num", text);
        if (!v) return std::unexpected(std::move(v.error()));
        out.num = *v;
        return {};
    };
    for (auto a : list.attributes())
        if (std::string_view(a.name()) == "Num")
            if (auto r = set_num(xml_trim(a.value())); !r) return r;
    for (auto child : list.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
        if (name == "Item") {
            if (items_closed) return std::unexpected(std::string("duplicate field `Item`"));
            have_items = true;
            auto item = read_item(child);
            if (!item) return std::unexpected(std::move(item.error()));
            out.items.push_back(std::move(*item));
            continue;
        }
        // An element with an unknown name ends the run as well: Item, Num, Item fails at the
        // second Item.
        if (have_items) items_closed = true;
        if (name == "Num")
            if (auto r = set_num(text_of(child)); !r) return r;
    }
    if (!have_num) return std::unexpected(std::string("missing field `Num`"));
    // A list without items is an error even when Num is 0. Num itself is passed on without being
    // compared with the number of items.
    if (!have_items) return std::unexpected(std::string("missing field `Item`"));
    return {};
}

}  // namespace

std::expected<CatalogResponse, std::string> read_catalog_response(std::string_view xml) {
    pugi::xml_document doc;
    // The encoding is fixed to UTF-8 instead of being detected, so GB18030 text has to be decoded
    // before it gets here.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(fmt::format("invalid xml: {}", parsed.description()));
    // The root's name is not checked, nor is the value of CmdType; a caller that cares has to look
    // at cmd_type itself.
    const auto root = doc.document_element();
    if (!root) return std::unexpected(std::string("no root element"));

    CatalogResponse out;
    std::array<bool, 5> seen{};
    // The order is tied to the switch below, which works by index: a name moved here needs its
    // case moved too, and DeviceList is what reaches the default branch.
    constexpr std::array<std::string_view, 5> kNames{"CmdType", "SN", "DeviceID", "SumNum", "DeviceList"};
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
        std::size_t i = 0;
        while (i < kNames.size() && kNames[i] != name) ++i;
        if (i == kNames.size()) continue;
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
        seen[i] = true;
        switch (i) {
            case 0: out.cmd_type = text_of(child); break;
            case 1: out.sn = text_of(child); break;
            case 2: out.device_id = text_of(child); break;
            case 3: {
                auto v = number_of<std::uint32_t>("SumNum", text_of(child));
                if (!v) return std::unexpected(std::move(v.error()));
                out.sum_num = *v;
                break;
            }
            default:
                if (auto r = read_device_list(child, out); !r) return std::unexpected(std::move(r.error()));
        }
    }
    // All five must be present, though SN and the other text fields may be empty.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
    return out;
}

namespace {

// The encoding named in the XML declaration, lower-cased; empty without one.
std::string declared_encoding(std::string_view body, std::size_t& value_pos, std::size_t& value_len) {
    // The declaration has to start at the very first byte; after a byte order mark or a blank the
    // body counts as having none.
    if (!body.starts_with("<?xml")) return {};
    const auto end = body.find("?>");
    if (end == std::string_view::npos) return {};
    const auto decl = body.substr(0, end);
    // Only an ASCII declaration keeps its place when the text is decoded.
    for (unsigned char c : decl)
        if (c >= 0x80) return {};
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    // The 8 is the length of the word encoding. In a declaration with version="1.0" and then
    // encoding="GB2312", the word is found at 20, i stops at the quote at 29, and value_pos
    // becomes 30 with a length of 6.
    auto i = at + 8;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '=')) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    const char q = decl[i];
    // The closing quote must be of the same kind as the opening one.
    const auto close = decl.find(q, i + 1);
    if (close == std::string_view::npos) return {};
    // The earlier returns leave both outputs untouched, so they mean something only with a name
    // that was found.
    value_pos = i + 1;
    value_len = close - i - 1;
    std::string name(decl.substr(value_pos, value_len));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// One converter per thread: opening one costs far more than a keep-alive.
struct Converter {
    iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    ~Converter() {
        // iconv_open reports failure as -1, not null, and such a value must not be closed.
        if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    }
};

std::optional<std::string> gb18030_to_utf8(std::string_view in) {
    // A descriptor carries conversion state and can not serve two threads at once. Since it is
    // reused, the call with null arguments below puts it back to its initial state, or a failed
    // conversion could affect the next.
    thread_local Converter converter;
    iconv_t cd = converter.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Two-byte characters usually become three bytes in UTF-8, so twice the input is normally
    // enough; the E2BIG branch handles the rest.
    std::string out(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        if (::iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) {
            // iconv has already moved src and dst past what it converted, so the loop goes on from
            // there. Resizing may move the buffer, which is why dst is rebuilt from its offset.
            const auto used = static_cast<std::size_t>(dst - out.data());
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dst_left = out.size() - used;
            continue;
        }
        // An invalid sequence, or a character cut off at the end of the input, gives up the whole
        // text instead of returning a part.
        ok = false;
        break;
    }
    if (!ok) return std::nullopt;
    // Cuts off the unused tail of the buffer.
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

}  // namespace

std::optional<std::string> manscdp_body_to_utf8(std::string_view body) {
    std::size_t pos = 0, len = 0;
    const auto enc = declared_encoding(body, pos, len);
    // Besides allowing the decoding, this flag has the declaration rewritten to utf-8, also when
    // the bytes were UTF-8 from the start, so that the label and the text agree.
    const bool gb = enc == "gb2312" || enc == "gbk" || enc == "gb18030";
    // Many devices write UTF-8 under a GB2312 declaration (our own queries do too), and a text of
    // Chinese in GB18030 is almost never valid UTF-8: so bytes that are UTF-8 are read as UTF-8
    // whatever they declare, and only the others are decoded.
    std::optional<std::string> text;
    if (util::is_valid_utf8(body)) text = std::string(body);
    else if (gb) text = gb18030_to_utf8(body);
    // A body that is not UTF-8 and declares none of the three GB names ends here, as does one
    // whose conversion failed.
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    // The declaration is ASCII, so it sits at the same place after decoding.
    if (gb) text->replace(pos, len, "utf-8");
    return text;
}

}  // namespace zeri::gb28181::common
