/*
 * Packs channel records into one string of bytes and reads them back. Writing and reading both go
 * through each_field, so the order of the fields is fixed in a single place and the two directions
 * cannot drift apart. starts_ gives the offset of each record, which makes any record reachable
 * directly, but inside a record the fields carry no names and can only be read in sequence.
 */
#include "gb28181/common/channel_table.h"

#include <cstdint>
#include <optional>
#include <type_traits>

namespace zeri::gb28181::common {

namespace {

// The fields in the order of a record: the id and the status first, as the lists read those alone.
template <class C, class F>
void each_field(C& c, F&& f) {
    f(c.device_id);
    f(c.status);
    f(c.name);
    f(c.type);
    f(c.civil_code);
    f(c.parent_id);
    f(c.manufacturer);
    f(c.model);
    f(c.address);
    f(c.parental);
    f(c.safety_way);
    f(c.register_way);
    f(c.secrecy);
    f(c.ip_address);
    f(c.port);
    f(c.update_time);
}

// Numbers and lengths in 7-bit groups, low first: most take one byte.
void put_number(std::string& out, std::uint64_t v) {
    // The top bit says that another group follows. 300 is written as AC 02: its low seven bits 2C
    // with the top bit set, then 300 >> 7 = 2.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

struct Writer {
    std::string& out;
    void operator()(const std::string& s) const {
        put_number(out, s.size());
        out += s;
    }
    template <class T>
    void operator()(const T& v) const {
        put_number(out, v);
    }
    template <class T>
    void operator()(const std::optional<T>& v) const {
        // One byte tells absent from present, so an empty string or a zero stays distinct from no
        // value.
        out += static_cast<char>(v ? 1 : 0);
        if (v) (*this)(*v);
    }
};

// Reads back what Writer wrote; the bytes are our own.
struct Reader {
    std::string_view in;
    std::size_t at = 0;

    std::uint64_t number() {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto b = static_cast<unsigned char>(in[at++]);
            // Widened to 64 bits before the shift, as groups after the fifth are shifted by 35 and
            // more.
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80) return v;
        }
    }
    std::string_view text() {
        const auto n = number();
        const auto s = in.substr(at, n);
        at += n;
        // A view into the table's own buffer: what id() and status() return is valid only until
        // the table grows, shrinks or goes.
        return s;
    }
    void operator()(std::string& s) { s = text(); }
    template <class T>
    void operator()(T& v) {
        v = static_cast<T>(number());
    }
    template <class T>
    void operator()(std::optional<T>& v) {
        if (in[at++] == 0) return;
        (*this)(v.emplace());
    }
};

}  // namespace

ChannelTable::ChannelTable(const std::vector<Channel>& channels) {
    starts_.reserve(channels.size());
    for (const auto& c : channels) push_back(c);
}

std::string_view ChannelTable::id(std::size_t i) const { return Reader{bytes_, starts_[i]}.text(); }

std::string_view ChannelTable::status(std::size_t i) const {
    Reader r{bytes_, starts_[i]};
    // Skips the id, the one field before the status.
    r.text();
    return r.text();
}

Channel ChannelTable::at(std::size_t i) const {
    Channel c;
    each_field(c, Reader{bytes_, starts_[i]});
    return c;
}

void ChannelTable::push_back(const Channel& channel) {
    // The offset has to be taken before the fields are appended, while the end of the buffer is
    // still the start of this record.
    starts_.push_back(bytes_.size());
    each_field(channel, Writer{bytes_});
}

void ChannelTable::shrink_to_fit() {
    bytes_.shrink_to_fit();
    starts_.shrink_to_fit();
}

}  // namespace zeri::gb28181::common
