// The SDP of an invitation answer. The input is the answer's body as a device might send it.
// - get_sdp keeps lines that are not empty, hold no CR LF, begin from the first "v=" line and are
//   none of the SIP lines it drops; given its own lines joined again it gives them back.
// - parse_sdp gives a record only for a payload type it found, which is the last word of the last
//   "m=" line of that kind, and never reads past a line.
#include <string>

#include "fuzz.h"
#include "media/sdp.h"

using namespace zeri;

namespace {

bool starts_ci(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
    return true;
}

std::string last_word_of_last(const std::vector<std::string>& lines, std::string_view prefix) {
    std::string word;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) word = l.substr(l.rfind(' ') == std::string::npos ? 0 : l.rfind(' ') + 1);
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    const auto lines = media::get_sdp(body);
    if (!lines) return 0;
    FUZZ_CHECK(!lines->empty());
    FUZZ_CHECK((*lines)[0].starts_with("v="), fuzz::escaped((*lines)[0]));
    std::string joined;
    for (const auto& l : *lines) {
        FUZZ_CHECK(!l.empty());
        FUZZ_CHECK(l.find("\r\n") == std::string::npos, fuzz::escaped(l));
        FUZZ_CHECK(!starts_ci(l, "cseq") && !starts_ci(l, "content-type") && !starts_ci(l, "content-base"),
                   fuzz::escaped(l));
        joined += l + "\r\n";
    }
    FUZZ_CHECK(media::get_sdp(joined) == lines, fuzz::escaped(joined));

    const auto meta = media::parse_sdp(*lines);
    if (!meta) return 0;
    if (meta->video) FUZZ_CHECK(meta->video->payload_type == last_word_of_last(*lines, "m=video"));
    if (meta->audio) FUZZ_CHECK(meta->audio->payload_type == last_word_of_last(*lines, "m=audio"));
    FUZZ_CHECK(meta->video || meta->audio);
    return 0;
}
