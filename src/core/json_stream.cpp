// The compact printer fed by the parser's events as the text arrives, for answers too long to hold.
#include <boost/json/basic_parser_impl.hpp>

#include <unordered_set>

#include "core/json.h"
#include "core/json_events.h"

namespace zeri::core::json {

namespace {

// The keys met in one object, to refuse a repeat: a short list looked through while the object
// is small (most are), a set once it is not.
class KeySet {
public:
    // Both are emptied, since insert() tells by an empty set that the list is still in use.
    void clear() {
        few_.clear();
        many_.clear();
    }
    // False when `key` was there already.
    bool insert(const std::string& key) {
        // A filled set means the list has overflowed, so the set alone is asked. With kFew at 32,
        // the 33rd different key moves the whole list over and joins it there.
        if (!many_.empty()) return many_.insert(key).second;
        for (const auto& k : few_)
            if (k == key) return false;
        if (few_.size() < kFew) {
            few_.push_back(key);
            return true;
        }
        many_.insert(few_.begin(), few_.end());
        few_.clear();
        return many_.insert(key).second;
    }

private:
    static constexpr std::size_t kFew = 32;
    std::vector<std::string> few_;
    std::unordered_set<std::string> many_;
};

// Handler that prints while the parser reads: a value goes through begin_value(), then its text if
// printing(), then end_value(). Keys, strings and numbers can be cut between two pieces of the
// text, so what must outlive a piece is kept in members. An empty member_ means the whole text is
// printed.
class Printer : public detail::NumberEvents {
public:
    explicit Printer(std::string member) : member_(std::move(member)) {}

    std::string* out = nullptr;  // where the printed bytes go, set for each piece
    std::optional<std::string> duplicate;
    bool picked = false;  // the member asked for was printed

    bool on_object_begin(boost::json::error_code&) {
        open(true, '{');
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        close('}');
        return true;
    }
    bool on_array_begin(boost::json::error_code&) {
        open(false, '[');
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) {
        close(']');
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        key_.append(s.data(), s.size());
        Frame& f = frames_[depth_ - 1];
        if (!f.keys.insert(key_)) {
            // The kept key is what refusal() reports, ahead of any error code; the code set below
            // serves to stop the parser.
            duplicate = std::move(key_);
            key_.clear();
            ec = boost::json::error::syntax;
            return false;
        }
        // In an object the comma goes out before the key, which is why begin_value() writes commas
        // for arrays alone.
        if (f.printed) {
            if (f.count++ > 0) *out += ',';
            detail::quoted_to(*out, key_);
            *out += ':';
        }
        // Depth 1 limits the match to the outermost object: with member "a", the inner key of
        // {"b":{"a":1}} does not arm it.
        if (!member_.empty() && depth_ == 1 && key_ == member_) armed_ = true;
        key_.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        // The first part starts the value and opens the quote; later parts add text only, or a
        // long string would get several commas and quotes.
        if (!in_string_) {
            in_string_ = true;
            begin_value();
            if (printing()) *out += '"';
        }
        if (printing()) escape_to(*out, {s.data(), s.size()});
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        // True here means that on_string_part() already opened this string; a string that came
        // whole is opened now. The flag is cleared either way for the next one.
        if (!std::exchange(in_string_, false)) {
            begin_value();
            if (printing()) *out += '"';
        }
        if (printing()) {
            escape_to(*out, {s.data(), s.size()});
            *out += '"';
        }
        end_value();
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        integer(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
        integer(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
        if (!double_read(d, s, ec)) return false;
        scalar(detail::format_double(d));
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&) {
        scalar(b ? "true" : "false");
        return true;
    }
    bool on_null(boost::json::error_code&) {
        scalar("null");
        return true;
    }

private:
    struct Frame {
        bool object = false;
        bool printed = false;  // opened while printing: its separators and keys go out
        std::size_t count = 0;
        KeySet keys;
    };

    bool printing() const { return member_.empty() || in_member_; }

    // Before a value: its comma in a printed array, and the start of the member asked for.
    void begin_value() {
        if (armed_ && depth_ == 1) {
            armed_ = false;
            in_member_ = true;
        }
        if (depth_ == 0) return;
        Frame& f = frames_[depth_ - 1];
        if (!f.object && f.printed && f.count++ > 0) *out += ',';
    }
    void end_value() {
        // Values nested in the member end at a greater depth and leave it open. For member "a" in
        // {"a":[1,2]}, the 1 and 2 end at depth 2, and the closing bracket brings depth_ back to 1
        // and ends the member.
        if (in_member_ && depth_ == 1) {
            in_member_ = false;
            picked = true;
        }
    }
    void scalar(std::string_view text) {
        begin_value();
        if (printing()) *out += text;
        end_value();
    }
    template <class I>
    void integer(I i) {
        // Drops the digits kept from an earlier piece: after 12 and 3 arrive apart, a leftover
        // "12" would turn a following 4.5 into 124.5.
        integer_read();
        begin_value();
        if (printing()) detail::integer_to(*out, i);
        end_value();
    }
    void open(bool object, char bracket) {
        // Runs before depth_ grows, so that the comma follows the parent's count and an armed
        // member is started at depth 1.
        begin_value();
        // The frames stay for the next sibling, with the memory their keys took.
        if (depth_ == frames_.size()) frames_.emplace_back();
        // Taken only after the frames may have grown, since growth can move them.
        Frame& f = frames_[depth_++];
        f.object = object;
        // Settled once for the whole container: when a member is picked, the outer object opens
        // unprinted, so its keys, commas and brackets stay out even while the member itself is
        // printed.
        f.printed = printing();
        f.count = 0;
        f.keys.clear();
        if (f.printed) *out += bracket;
    }
    void close(char bracket) {
        if (frames_[--depth_].printed) *out += bracket;
        end_value();
    }

    std::string member_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::string key_;
    bool in_string_ = false;
    bool armed_ = false;      // the member's key was read: its value comes next
    bool in_member_ = false;  // printing the member's value
};

}  // namespace

struct CompactStream::Impl {
    explicit Impl(std::string member) : picking(!member.empty()), parser(detail::strict_options(), std::move(member)) {}

    // Declared before parser, so it is set from the name before the name is moved into the
    // handler.
    bool picking;
    boost::json::basic_parser<Printer> parser;
    std::uint64_t offset = 0;  // bytes of the text taken so far
    std::optional<std::string> failed;

    std::expected<void, std::string> take(const char* data, std::size_t size, bool more, std::string& out) {
        // A refusal is final: later calls repeat the same words and do not run the parser again.
        if (failed) return std::unexpected(*failed);
        auto& printer = parser.handler();
        printer.out = &out;
        boost::json::error_code ec;
        std::size_t n = 0;
        // Once the value is complete, only blanks may follow.
        if (!parser.done()) n = parser.write_some(more, data, size, ec);
        // Added before any refusal is worded, so that the byte named counts from the start of the
        // whole text, not of this piece.
        offset += n;
        if (!ec && n < size) {
            const std::string_view rest(data + n, size - n);
            if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return fail("trailing characters");
            offset += rest.size();
        }
        if (!ec && !more && !parser.done()) return fail("EOF while parsing a value");
        if (auto why = detail::refusal(printer.duplicate, ec, [&] { return fmt::format(" at byte {}", offset); }))
            return fail(std::move(*why));
        // At the end of the text, a member that was not met is answered with null: picking "a"
        // from {"b":1} prints null.
        if (!more && picking && !printer.picked) out += "null";
        return {};
    }

    std::expected<void, std::string> fail(std::string why) {
        failed = why;
        return std::unexpected(std::move(why));
    }
};

CompactStream::CompactStream(std::string member) : impl_(std::make_unique<Impl>(std::move(member))) {}
CompactStream::~CompactStream() = default;

// On a refusal, `out` may already hold what was printed before the fault.
std::expected<void, std::string> CompactStream::write(std::string_view piece, std::string& out) {
    return impl_->take(piece.data(), piece.size(), true, out);
}

// The empty last call tells the parser that no more comes. A bare number such as 12 ends only
// here, because another digit could have followed, so finish() can print too.
std::expected<void, std::string> CompactStream::finish(std::string& out) { return impl_->take(nullptr, 0, false, out); }

bool CompactStream::repeated_key() const { return impl_->parser.handler().duplicate.has_value(); }

}  // namespace zeri::core::json
