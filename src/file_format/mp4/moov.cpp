#include "file_format/mp4/moov.h"

#include <algorithm>
#include <array>

#include "file_format/mp4/rich_table.h"
#include "logger/log.h"
#include "util/utf8.h"

ZLOG_FILE_TARGET()

namespace zeri::file_format::mp4 {

using media::common::ByteReader;
using Code = MediaError::Code;

namespace moov_detail {

std::string_view type_of(Bytes four) { return {reinterpret_cast<const char*>(four.data()), 4}; }

// A box looked up inside another; a missing one fails with the caller's text.
std::expected<Bytes, MediaError> need(std::string_view type, Bytes in, const char* missing) {
    auto box = find_mp4_box(type, in, 0);
    if (!box) return std::unexpected(MediaError{Code::Missing, missing});
    return *box;
}

MediaError disagree() { return {Code::Invalid, "the sample tables of the trak do not agree"}; }
MediaError invalid(const char* text) { return {Code::Invalid, text}; }

// The caller's text for a missing table, the parser's own for a table shorter than it declares.
// Only the error is mapped: g++ 12 takes a table vector passed through by value as uninitialised.
MediaError table_error(const MediaError& error, const char* missing) {
    return error.code == Code::Missing ? MediaError{Code::Missing, missing} : error;
}

// The runs must hand out the chunks 1..n in order, each at least one sample, and add up to the
// samples `stsz` lists; everything that indexes by sample or chunk relies on it.
std::expected<void, MediaError> check_runs(const std::vector<StscUnit>& stsc, std::size_t chunks, std::size_t samples) {
    if (chunks == 0) return samples == 0 ? std::expected<void, MediaError>{} : std::unexpected(disagree());
    if (stsc.empty() || stsc.front().first_chunk != 1 || stsc.back().first_chunk > chunks) return std::unexpected(disagree());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < stsc.size(); ++i) {
        const std::uint64_t last = i + 1 < stsc.size() ? std::uint64_t{stsc[i + 1].first_chunk} - 1 : chunks;
        if (stsc[i].samples_per_chunk == 0 || last < stsc[i].first_chunk) return std::unexpected(disagree());
        total += std::uint64_t{stsc[i].samples_per_chunk} * (last + 1 - stsc[i].first_chunk);
        if (total > samples) return std::unexpected(disagree());
    }
    if (total != samples) return std::unexpected(disagree());
    return {};
}

std::expected<SampleTables, MediaError> read_tables(Bytes stbl, std::uint64_t file_size) {
    SampleTables t;
    auto stts = parse_stts(stbl);
    if (!stts) return std::unexpected(table_error(stts.error(), "can not get stts from stbl"));
    auto stsc = parse_stsc(stbl);
    if (!stsc) return std::unexpected(table_error(stsc.error(), "can not get stsc from stbl"));
    auto stsz = parse_stsz(stbl, file_size);
    if (!stsz) return std::unexpected(table_error(stsz.error(), "can not get stsz from stbl"));
    auto stco = parse_stco(stbl);
    if (!stco && stco.error().code == Code::Missing) stco = parse_co64(stbl);
    if (!stco) return std::unexpected(table_error(stco.error(), "can not get stco or co64 from stbl"));
    t.stts = std::move(*stts);
    t.stsc = std::move(*stsc);
    t.stsz = std::move(*stsz);
    t.stco = std::move(*stco);
    const std::size_t n = t.stsz.size();

    // stts is checked before it is expanded: its counts could describe billions of samples.
    std::uint64_t described = 0;
    for (const auto& run : t.stts) described += run.sample_count;
    if (described != n) return std::unexpected(disagree());
    t.timestamps = calculate_time_stamp(t.stts);

    if (auto ok = check_runs(t.stsc, t.stco.size(), n); !ok) return std::unexpected(ok.error());
    if (t.stco.empty()) t.stsc.clear();
    update_stsc_sample_range(t.stsc, static_cast<std::uint32_t>(t.stco.size()));
    update_stco_sample_range(t.stco, t.stsc);
    // No chunk may end beyond 64-bit offsets: sample offsets are sums within their chunk.
    for (const auto& chunk : t.stco) {
        std::uint64_t bytes = 0;
        for (std::uint32_t s = chunk.first_sample; s <= chunk.last_sample; ++s) bytes += t.stsz[s].size;
        if (bytes > ~chunk.offset) return std::unexpected(disagree());
    }

    if (auto ctts = parse_ctts(stbl)) {
        t.composition_offsets = calculate_composition_offsets(*ctts, static_cast<std::uint32_t>(n));
        const auto least = std::min_element(t.composition_offsets.begin(), t.composition_offsets.end());
        if (least != t.composition_offsets.end() && *least < 0) t.composition_shift = static_cast<std::uint32_t>(-std::int64_t{*least});
    } else if (ctts.error().code != Code::Missing) {
        return std::unexpected(ctts.error());
    }
    return t;
}

// Edits beyond this many ticks either way are left aside: the offsets made of them must stay far
// from the ends of 64 bits.
constexpr std::int64_t kMaxEditTicks = std::int64_t{1} << 60;

// Rounded to the nearest whole number, halves upwards, also below 0.
__int128 rounded_div(__int128 num, __int128 den) {
    const __int128 twice = 2 * num + den;
    const __int128 q = twice / (2 * den);
    return twice % (2 * den) < 0 ? q - 1 : q;
}

// The delay of the common form of edit list: an optional empty edit, then one edit that plays the
// media at normal rate from its media time. nullopt for any other form.
std::optional<std::int64_t> edit_delay_of(const std::vector<ElstUnit>& edits, std::uint32_t movie_timescale,
                                          std::uint32_t timescale) {
    if (edits.empty()) return 0;
    std::size_t at = 0;
    __int128 empty = 0;
    if (edits[0].media_time == -1) {
        if (movie_timescale == 0) return std::nullopt;
        empty = rounded_div(static_cast<__int128>(edits[0].segment_duration) * timescale, movie_timescale);
        at = 1;
    }
    if (edits.size() != at + 1) return std::nullopt;
    const ElstUnit& edit = edits[at];
    if (edit.media_time < 0 || edit.media_rate_integer != 1 || edit.media_rate_fraction != 0) return std::nullopt;
    const __int128 delay = empty - edit.media_time;
    if (delay > kMaxEditTicks || delay < -kMaxEditTicks) return std::nullopt;
    return static_cast<std::int64_t>(delay);
}

// The edit list of a trak into its tables; one that cannot be read is left aside like one of
// another form.
void read_edits(Bytes trak, std::uint32_t movie_timescale, SampleTables& t) {
    auto edts = find_mp4_box("edts", trak, 0);
    if (!edts) return;
    auto edits = parse_elst(*edts);
    if (!edits) {
        t.edit_list_ignored = edits.error().code != Code::Missing;
        return;
    }
    auto delay = edit_delay_of(*edits, movie_timescale, t.timescale);
    if (delay) t.edit_delay = *delay;
    t.edit_list_ignored = !delay;
}

// Where the video and the audio start, as the least offsets that keep every time at or above 0:
// a track's presentation begins at its edit delay, and the video's decode times run ahead of its
// presentation by up to its composition shift.
void line_up(Mp4Meta& m) {
    if (!m.audio || m.timestamps.empty() || m.audio->timestamps.empty()) return;
    SampleTables& video = m;
    SampleTables& audio = *m.audio;
    const auto offsets = [&]() -> std::optional<std::pair<__int128, __int128>> {
        // The earliest time each track needs before its presentation begins, in its own ticks.
        const __int128 need_v = __int128{video.composition_shift} - video.edit_delay;
        const __int128 need_a = -__int128{audio.edit_delay};
        std::pair<__int128, __int128> out{0, 0};
        if (need_v * audio.timescale >= need_a * video.timescale)
            out.second = rounded_div(need_v * audio.timescale, video.timescale) - need_a;
        else
            out.first = rounded_div(need_a * video.timescale, audio.timescale) - need_v;
        if (out.first > kMaxEditTicks || out.second > kMaxEditTicks) return std::nullopt;
        return out;
    };
    auto found = offsets();
    if (!found) {  // edits too far apart for the times: left aside
        for (SampleTables* t : {&video, &audio}) {
            t->edit_list_ignored = t->edit_list_ignored || t->edit_delay != 0;
            t->edit_delay = 0;
        }
        found = offsets();
        if (!found) return;
    }
    video.start_offset = static_cast<std::uint64_t>(found->first);
    audio.start_offset = static_cast<std::uint64_t>(found->second);
    for (SampleTables* t : {&video, &audio})
        for (auto& time : t->timestamps) time += t->start_offset;
}

enum class Handler { Video, Audio, Other };

Handler handler_of(std::string_view type) {
    return type == "vide" ? Handler::Video : type == "soun" ? Handler::Audio : Handler::Other;
}

// The first entry of `stsd` (at least 16 bytes): its type and its body, as far as its own size
// says when that is sane.
struct SampleEntry {
    std::string_view fourcc;
    Bytes body;
};
SampleEntry first_entry(Bytes stsd) {
    ByteReader er(stsd);
    er.seek(8);
    const std::uint32_t entry_size = *er.u32();
    Bytes body = stsd.subspan(16);
    if (entry_size >= 8 && entry_size - 8 <= body.size()) body = body.first(entry_size - 8);
    return {type_of(stsd.subspan(12, 4)), body};
}

// One trak into the record: the video or the audio part, or nothing for other handlers.
std::expected<void, MediaError> read_trak(Bytes trak, std::uint32_t movie_timescale, std::uint64_t file_size,
                                         Mp4Meta& out) {
    auto tkhd = need("tkhd", trak, "can not find tkhd");
    if (!tkhd) return std::unexpected(tkhd.error());
    if (tkhd->size() < 16) return std::unexpected(invalid("the tkhd box is too short"));
    // The integer halves of the 16.16 width and height that end the box, whatever its version.
    ByteReader th(*tkhd);
    th.seek(tkhd->size() - 8);
    const std::uint16_t width = *th.u16();
    th.seek(tkhd->size() - 4);
    const std::uint16_t height = *th.u16();

    auto mdia = need("mdia", trak, "can not find mdia");
    if (!mdia) return std::unexpected(mdia.error());
    auto mdhd = need("mdhd", *mdia, "can not find mdhd");
    if (!mdhd) return std::unexpected(mdhd.error());
    // Version 1 has 64-bit creation and modification times before the timescale.
    const bool v1 = !mdhd->empty() && (*mdhd)[0] == 1;
    ByteReader mh(*mdhd);
    if (mdhd->size() < (v1 ? 32u : 20u) || !mh.seek(v1 ? 20 : 12)) return std::unexpected(invalid("the mdhd box is too short"));
    const std::uint32_t timescale = *mh.u32();

    auto hdlr = need("hdlr", *mdia, "can not find hdlr");
    if (!hdlr) return std::unexpected(hdlr.error());
    if (hdlr->size() < 12) return std::unexpected(invalid("the hdlr box is too short"));
    const std::string_view handler_type = type_of(hdlr->subspan(8, 4));
    if (!util::is_valid_utf8(handler_type)) return std::unexpected(invalid("unknow hdlr type"));
    const Handler handler = handler_of(handler_type);
    if (handler == Handler::Other) return {};
    if (timescale == 0) return std::unexpected(invalid("the timescale of the trak is 0"));

    auto minf = need("minf", *mdia, "can not find minf");
    if (!minf) return std::unexpected(minf.error());
    auto stbl = need("stbl", *minf, "can not find stbl");
    if (!stbl) return std::unexpected(stbl.error());
    auto stsd = need("stsd", *stbl, "can not find stsd");
    if (!stsd) return std::unexpected(stsd.error());
    if (stsd->size() < 16) return std::unexpected(invalid("the stsd box is too short"));
    const auto [fourcc, body] = first_entry(*stsd);
    if (!util::is_valid_utf8(fourcc)) return std::unexpected(invalid("can not parse codec Fourcc"));

    // The entry must be the codec its handler plays.
    std::optional<Avc1> avc1;
    std::optional<Mp4a> mp4a;
    if (handler == Handler::Video && fourcc == "avc1") {
        auto parsed = parse_avc1(body);
        if (!parsed) return std::unexpected(invalid("can not get enconding info from avc1"));
        avc1 = std::move(*parsed);
    } else if (handler == Handler::Audio && fourcc == "mp4a") {
        auto parsed = parse_mp4a(body);
        if (!parsed) return std::unexpected(invalid("can not get enconding info from mp4a"));
        mp4a = std::move(*parsed);
    } else {
        return std::unexpected(invalid("unknow codec fourcc"));
    }

    // Sound other than AAC is left out wherever the record is played: it keeps its entry and its
    // timing, but its tables are not read, whatever number of samples they describe. AAC whose
    // configuration does not parse is still AAC: the segments play it by its entry.
    SampleTables tables;
    if (!mp4a || names_aac(*mp4a)) {
        auto read = read_tables(*stbl, file_size);
        if (!read) return std::unexpected(read.error());
        tables = std::move(*read);
    }
    tables.timescale = timescale;
    read_edits(trak, movie_timescale, tables);

    if (handler == Handler::Audio) {
        AudioTrak audio;
        static_cast<SampleTables&>(audio) = std::move(tables);
        audio.mp4a = std::move(*mp4a);
        out.audio = std::move(audio);
        return {};
    }
    auto stss = parse_stss(*stbl);
    if (!stss) return std::unexpected(MediaError{Code::NoSyncTable, "can not get stss in the video trak"});
    // Sorted and only numbers of samples the track has, so that look-ups can search it.
    std::erase_if(*stss, [&](std::uint32_t s) { return s == 0 || s > tables.stsz.size(); });
    std::sort(stss->begin(), stss->end());
    stss->erase(std::unique(stss->begin(), stss->end()), stss->end());
    static_cast<SampleTables&>(out) = std::move(tables);
    out.stss = std::move(*stss);
    out.avc1 = std::move(*avc1);
    out.width = width;
    out.height = height;
    return {};
}

// The handler of a trak and its sample table, as far as they can be read.
struct TrakTables {
    Handler handler = Handler::Other;
    Bytes stbl;
};
std::optional<TrakTables> trak_tables(Bytes trak) {
    auto mdia = find_mp4_box("mdia", trak, 0);
    if (!mdia) return std::nullopt;
    auto hdlr = find_mp4_box("hdlr", *mdia, 0);
    auto minf = find_mp4_box("minf", *mdia, 0);
    if (!hdlr || hdlr->size() < 12 || !minf) return std::nullopt;
    const Handler handler = handler_of(type_of(hdlr->subspan(8, 4)));
    auto stbl = find_mp4_box("stbl", *minf, 0);
    if (handler == Handler::Other || !stbl) return std::nullopt;
    return TrakTables{handler, *stbl};
}

// What the sample size and sync sample tables of a track declare, read in place; the error of a
// sample size table the parse refuses by its head.
std::expected<TrackCensus, MediaError> count_track(Bytes stbl, std::uint64_t file_size, bool video) {
    TrackCensus c;
    if (auto stsz = find_mp4_box("stsz", stbl, 0)) {
        auto head = read_stsz_head(*stsz, file_size);
        if (!head) return std::unexpected(head.error());
        c.samples = head->count;
        c.uniform = head->uniform;
        if (head->uniform == 0) c.sizes = head->entries.first(std::size_t{head->count} * 4);
    }
    c.chunks = chunk_offset_entries(stbl);
    c.runs = run_entries(stbl);
    auto stss = find_mp4_box("stss", stbl, 0);
    if (!video || !stss) return c;
    ByteReader r(*stss);
    if (r.skip(8))
        while (r.remaining() >= 4) {
            const std::uint32_t n = *r.u32();
            if (n == 0 || n > c.samples) continue;
            ++c.sync_entries;
            c.first_sync = c.first_sync == 0 ? n : std::min(c.first_sync, n);
        }
    return c;
}

}  // namespace moov_detail

using namespace moov_detail;

bool Mp4Meta::is_sync_sample(std::uint32_t index) const {
    return index < stsz.size() && std::binary_search(stss.begin(), stss.end(), index + 1);
}

std::vector<BoxView> child_boxes(Bytes buffer, std::size_t start) {
    std::vector<BoxView> out;
    ByteReader r(buffer);
    if (!r.seek(start)) return out;
    while (r.remaining() >= 8) {
        const std::size_t at = r.position();
        const std::uint32_t size = *r.u32();
        const std::string_view type = type_of(*r.bytes(4));
        if (size < 8 || size - 8 > r.remaining()) break;
        out.push_back({type, buffer.subspan(at + 8, size - 8)});
        r.skip(size - 8);
    }
    return out;
}

std::expected<Bytes, std::string> find_mp4_box(std::string_view type, Bytes buffer, std::size_t start) {
    for (const auto& box : child_boxes(buffer, start))
        if (box.type == type) return box.payload;
    return std::unexpected(std::string("can not find the box"));
}

std::uint64_t TrackCensus::bytes() const {
    if (uniform != 0) return std::uint64_t{uniform} * samples;
    std::uint64_t sum = 0;
    ByteReader r(sizes);
    while (auto size = r.u32()) sum += *size;
    return sum;
}

std::expected<TableCensus, MediaError> take_census(Bytes moov, std::uint64_t file_size) {
    TableCensus census;
    census.file_size = file_size;
    census.moov_bytes = moov.size();
    std::optional<Bytes> video, audio;
    for (const auto& box : child_boxes(moov)) {
        if (box.type != "trak") continue;
        if (auto tables = trak_tables(box.payload)) (tables->handler == Handler::Video ? video : audio) = tables->stbl;
    }
    if (video) {
        auto counted = count_track(*video, file_size, true);
        if (!counted) return std::unexpected(counted.error());
        census.video = *counted;
    }
    if (!audio) return census;
    auto stsd = find_mp4_box("stsd", *audio, 0);
    if (!stsd || stsd->size() < 16) return census;
    const auto [fourcc, body] = first_entry(*stsd);
    if (fourcc != "mp4a") return census;
    auto mp4a = parse_mp4a(body);
    if (mp4a && names_aac(*mp4a)) {  // read_trak reads no other sound's tables
        auto counted = count_track(*audio, file_size, false);
        if (!counted) return std::unexpected(counted.error());
        census.audio = *counted;
        census.audio_configured = is_aac(*mp4a);
    }
    return census;
}

std::expected<Mp4Meta, MediaError> parse_moov(Bytes moov, std::uint64_t file_size, const TablesBound& bound) {
    // Checked before any table is expanded: a listed table of a few bytes a sample becomes many
    // times that once read.
    if (bound) {
        // A table refused by its own head is left to the parse below, which says why.
        auto census = take_census(moov, file_size);
        auto within = census ? bound(*census) : std::expected<void, std::string>{};
        if (!within) return std::unexpected(MediaError{Code::Invalid, std::move(within.error())});
    }
    // The movie timescale measures empty edits; without a readable one they are left aside.
    std::uint32_t movie_timescale = 0;
    if (auto mvhd = find_mp4_box("mvhd", moov, 0)) {
        ByteReader r(*mvhd);
        const bool v1 = !mvhd->empty() && (*mvhd)[0] == 1;
        if (r.seek(v1 ? 20 : 12)) movie_timescale = r.u32().value_or(0);
    }
    Mp4Meta out;
    bool any = false;
    for (const auto& box : child_boxes(moov)) {
        if (box.type != "trak") continue;
        any = true;
        if (auto ok = read_trak(box.payload, movie_timescale, file_size, out); !ok) return std::unexpected(ok.error());
    }
    if (!any) return std::unexpected(MediaError{Code::Missing, "can not find trak"});
    line_up(out);
    return out;
}

std::expected<Mp4Meta, MediaError> parse_meta_data(const MediaFile& file, const TablesBound& bound) {
    const auto not_found = [] { return std::unexpected(MediaError{Code::Missing, "can not find moov"}); };
    const auto unreadable = [](const std::string& error) {
        return std::unexpected(MediaError{Code::Unreadable, "can not read the file : " + error});
    };
    auto file_size = file.size();
    if (!file_size) return unreadable(file_size.error());
    const std::uint64_t size = *file_size;
    std::uint64_t offset = 0;
    for (;;) {
        if (offset >= size) return not_found();
        std::array<std::uint8_t, 16> head{};
        const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(16, size - offset));
        if (avail < 8) return not_found();
        if (auto read = file.read_exact_at(offset, std::span(head).first(avail)); !read) return unreadable(read.error());
        ByteReader r{Bytes(head).first(avail)};
        std::uint64_t box = *r.u32();
        const std::string_view type = type_of(*r.bytes(4));
        std::uint64_t header = 8;
        if (box == 1) {  // the 64-bit size follows the type
            auto large = r.u64();
            if (!large) return not_found();
            box = *large;
            header = 16;
        } else if (box == 0) {  // the last box, to the end of the file
            box = size - offset;
        }
        if (box < header) return not_found();
        if (type == "moov") {
            // Bounded by what the file holds and by a cap, not by the size it declares.
            const std::uint64_t want = std::min(box - header, size - std::min(size, offset + header));
            if (want > kMaxMoovSize) return std::unexpected(invalid("the moov box is too large"));
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(want));
            if (auto read = file.read_exact_at(offset + header, payload); !read) return unreadable(read.error());
            auto meta = parse_moov(payload, size, bound);
            if (meta && meta->audio) ZLOG_INFO("has audio = true");
            if (meta && meta->edit_list_ignored) ZLOG_WARN("the edit list of the video trak is not supported, ignored");
            if (meta && meta->audio && meta->audio->edit_list_ignored)
                ZLOG_WARN("the edit list of the audio trak is not supported, ignored");
            if (!meta && meta.error().code == Code::NoSyncTable) ZLOG_WARN("can not get stss in the video trak");
            return meta;
        }
        if (box > size - offset) return not_found();
        offset += box;
    }
}

namespace {

std::size_t table_bytes(const SampleTables& t) {
    return heap_bytes(t.stts) + heap_bytes(t.stsc) + heap_bytes(t.stsz) + heap_bytes(t.stco) +
           heap_bytes(t.timestamps) + heap_bytes(t.composition_offsets);
}

}  // namespace

std::size_t heap_bytes(const Mp4Meta& meta) {
    std::size_t n = table_bytes(meta) + heap_bytes(meta.stss) + heap_bytes(meta.avc1.sps) + heap_bytes(meta.avc1.pps);
    if (meta.audio)
        n += table_bytes(*meta.audio) + meta.audio->mp4a.codec.capacity() + heap_bytes(meta.audio->mp4a.config);
    return n;
}

Mp4MetaList& MP4_META_LIST() {
    static Mp4MetaList list(MEDIA_CACHE(), heap_bytes);
    return list;
}

std::shared_ptr<const Mp4Meta> add_meta_to_cache(std::string path, const FileIdentity& file, Mp4Meta meta) {
    return MP4_META_LIST().put(std::move(path), file, std::move(meta));
}

std::shared_ptr<const Mp4Meta> get_meta_from_cache(const std::string& path, const FileIdentity& file) {
    return MP4_META_LIST().get(path, file);
}

}  // namespace zeri::file_format::mp4
