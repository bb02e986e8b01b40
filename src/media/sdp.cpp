/*
 * Turns the text of an SDP answer into a MetaData record in two passes. get_sdp cuts the body into
 * lines and drops SIP leftovers; parse_sdp sorts the lines into session, video and audio groups
 * and feeds each media group, in order, to its own line reader. The order matters: the readers
 * compare rtpmap and fmtp lines with the payload type taken from the "m=" line before them. A
 * later line overwrites what an earlier one set, while a number that cannot be read leaves its
 * field as it was. The pieces are views into the caller's text and become strings when stored.
 */
#include "media/sdp.h"
#include "util/text.h"

#include <charconv>
#include <cstdint>

namespace zeri::media {

namespace {

// Folds ASCII capitals in `text` but not in `prefix`, so the prefix has to be given in lower case:
// "CSeq: 2" matches "cseq", and nothing would match "CSeq".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool contains_ci(std::string_view text, std::string_view needle) {
    // Adding the needle's size to `i`, rather than subtracting it from the text's, keeps the
    // unsigned arithmetic from wrapping when the text is the shorter one.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (starts_with_ci(text.substr(i), needle)) return true;
    return false;
}

// Length of the Unicode white space character that starts `s`, 0 when none.
std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    // Compared as unsigned: where char is signed, a byte such as 0xC2 would be negative and never
    // match.
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    // The longer forms are UTF-8 sequences; here U+0085 and U+00A0. The size is checked first, so
    // a sequence cut off at the end of the view is not read past.
    if (s.size() >= 2 && b == 0xC2) {
        const auto c = static_cast<unsigned char>(s[1]);
        if (c == 0x85 || c == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        const auto c = static_cast<unsigned char>(s[1]);
        const auto d = static_cast<unsigned char>(s[2]);
        if (b == 0xE1 && c == 0x9A && d == 0x80) return 3;  // U+1680
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (b == 0xE2 && c == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (b == 0xE2 && c == 0x81 && d == 0x9F) return 3;  // U+205F
        if (b == 0xE3 && c == 0x80 && d == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the white space character that ends `s`, 0 when none.
std::size_t space_before_end(std::string_view s) {
    // Tries the last one, two and three bytes, and takes a length when the white space character
    // starting there fills it exactly. For a text ending in E3 80 80, the tails 80 and 80 80 start
    // no character, and the third try gives 3.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Both loops stop when the length found is 0, which is also what an empty view gives, so a text of
// nothing but white space ends up empty.
std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
    return s;
}


// Decimal digits after an optional "+", fitting T; otherwise the member stays as it was.
template <class T>
void read_number(std::string_view text, T& member) {
    // from_chars does not take a leading plus itself.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must also reach the end of the text: "90000x" yields 90000 with no error but stops
    // early, so it is refused. A value too large for T comes back as an error.
    if (ec == std::errc{} && end == text.data() + text.size()) member = value;
}

std::string_view last_word(std::string_view line) { return util::split(line, ' ').back(); }

std::string_view drop_semicolon(std::string_view s) {
    if (s.ends_with(';')) s.remove_suffix(1);
    return s;
}

// "a=rtpmap:<pt> <name>/<rate>[/<channels>]": the pieces of the second word.
std::vector<std::string_view> rtpmap_pieces(std::string_view line) {
    const auto words = util::split(line, ' ');
    if (words.size() < 2) return {};
    // "a=rtpmap:96 H264/90000" gives {"H264", "90000"}. The callers check the count, as a line
    // without a second word gives no pieces.
    return util::split(words[1], '/');
}

// Expects the "m=video" line first: the payload type it stores builds the prefixes that rtpmap and
// fmtp lines are compared with further down.
void read_video_line(std::string_view line, VideoInfo& v) {
    if (line.size() >= 7 && line.starts_with("m=video")) {
        // For "m=video 6000 RTP/AVP 96" this is "96".
        v.payload_type = std::string(last_word(line));
        return;
    }
    if (line.size() >= 15 && line.starts_with("a=x-dimensions:")) {
        const auto pieces = util::split(trim(line.substr(15)), ',');
        if (pieces.size() >= 2) {
            // "1920,1080" sets width 1920 and height 1080. The trim covers the ends of the pair
            // alone, so a space after the comma makes the second number unreadable and the height
            // stays as it was.
            read_number(pieces[0], v.width);
            read_number(pieces[1], v.height);
        }
        return;
    }
    if (line.size() >= 10 && line.starts_with("a=control:")) {
        v.control = std::string(trim(line.substr(10)));
        return;
    }
    const std::string rtpmap = "a=rtpmap:" + v.payload_type;
    const std::string fmtp = "a=fmtp:" + v.payload_type;
    if (line.starts_with(rtpmap)) {
        const auto pieces = rtpmap_pieces(line);
        if (pieces.size() >= 2) {
            v.codec_name = std::string(pieces[0]);
            read_number(pieces[1], v.clock_rate);
        }
    } else if (line.starts_with(fmtp)) {
        // The parameters are told apart by the spaces between them, and the semicolon left at the
        // end of a word is dropped from its value.
        for (std::string_view word : util::split(line.substr(fmtp.size()), ' ')) {
            // Without an "=" there would be no second piece for the [1] below to read.
            const bool has_eq = word.find('=') != std::string_view::npos;
            if (word.size() >= 16 && word.starts_with("profile-level-id") && has_eq) {
                v.profile_level_id = std::string(drop_semicolon(util::split(word, '=')[1]));
            } else if (word.size() >= 18 && word.starts_with("packetization-mode") && has_eq) {
                v.packetization_mode = std::string(drop_semicolon(util::split(word, '=')[1]));
            } else if (word.size() >= 20 && word.starts_with("sprop-parameter-sets") && has_eq) {
                // Emptied first, so a repeated parameter replaces the sets instead of adding to
                // them.
                v.sprop_parameter_sets.clear();
                // Cut at the first "=" rather than split on it, since the sets are base64 and may
                // end in "=" padding that belongs to them.
                for (auto set : util::split(drop_semicolon(word.substr(word.find('=') + 1)), ','))
                    v.sprop_parameter_sets.emplace_back(set);
            }
        }
    }
}

// Like the video reader, needs its "m=audio" line first. Here the fmtp parameters are split at
// semicolons, not at spaces.
void read_audio_line(std::string_view line, AudioInfo& a) {
    if (line.size() >= 7 && line.starts_with("m=audio")) {
        a.payload_type = std::string(last_word(line));
        return;
    }
    if (line.size() >= 10 && line.starts_with("a=control:")) {
        a.control = std::string(trim(line.substr(10)));
        return;
    }
    if (line.starts_with("a=rtpmap:" + a.payload_type)) {
        const auto pieces = rtpmap_pieces(line);
        if (pieces.size() >= 2) {
            a.codec_name = std::string(pieces[0]);
            read_number(pieces[1], a.clock_rate);
            // The channel count is optional: "MPEG4-GENERIC/44100/2" sets it to 2, and without the
            // third piece it keeps its earlier value.
            if (pieces.size() > 2) read_number(pieces[2], a.channels);
        }
    } else if (line.starts_with("a=fmtp:" + a.payload_type)) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return;
        for (std::string_view piece : util::split(line.substr(space + 1), ';')) {
            // Splitting "a; b" at the semicolon leaves a space in front of "b", which would defeat
            // the prefix tests.
            piece = trim(piece);
            if (piece.starts_with("mode="))
                a.mode = std::string(piece.substr(5));
            else if (piece.starts_with("config="))
                a.config = std::string(piece.substr(7));
        }
    }
}

}  // namespace

std::optional<std::vector<std::string>> get_sdp(std::string_view body) {
    std::vector<std::string> kept;
    bool started = false;
    std::size_t start = 0;
    // A body ending in CR LF gives one more round with an empty line, which is skipped. After the
    // last line `start` is size + 2, which ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find("\r\n", start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        // "200 ok" is looked for anywhere in the line because a status line has the SIP version in
        // front of it; the header names have to begin theirs. The test also applies to lines after
        // the "v=" one.
        if (contains_ci(line, "200 ok") || starts_with_ci(line, "cseq") || starts_with_ci(line, "content-type") ||
            starts_with_ci(line, "content-base"))
            continue;
        if (line.size() >= 2 && line.starts_with("v=")) started = true;
        if (started) kept.emplace_back(line);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::optional<MetaData> parse_sdp(const std::vector<std::string>& lines) {
    std::vector<std::string_view> session, video, audio;
    // Lines belong to the session until the first media line moves the pointer. That media line
    // goes into its own group, so it is the first one the group's reader sees.
    auto* group = &session;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (line.starts_with("m=video"))
            group = &video;
        else if (line.starts_with("m=audio"))
            group = &audio;
        group->push_back(line);
    }
    if (session.empty() || (video.empty() && audio.empty())) return std::nullopt;

    VideoInfo v;
    for (auto line : video) read_video_line(line, v);
    AudioInfo a;
    for (auto line : audio) read_audio_line(line, a);

    MetaData meta;
    // An empty payload type means that the section was absent or that its "m=" line ended without
    // one.
    if (!v.payload_type.empty()) meta.video = std::move(v);
    if (!a.payload_type.empty()) meta.audio = std::move(a);
    if (!meta.video && !meta.audio) return std::nullopt;  // no usable section: nothing to store
    return meta;
}

}  // namespace zeri::media
