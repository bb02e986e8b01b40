#include "file_format/mp4/table.h"

#include "file_format/mp4/moov.h"

namespace zeri::file_format::mp4 {

using media::common::ByteReader;

namespace table_detail {

std::expected<Bytes, MediaError> table_box(Bytes stbl, const char* type) {
    auto box = find_mp4_box(type, stbl, 0);
    if (!box) return std::unexpected(MediaError{Code::Missing, std::string("can not find ") + type});
    return *box;
}

MediaError too_short(const char* type) { return {Code::Invalid, std::string("the ") + type + " box is too short"}; }

// The entry count at payload bytes 4 to 7, checked against the bytes the entries need.
std::expected<std::uint32_t, MediaError> counted(ByteReader& r, const char* type, std::size_t entry_size) {
    auto count = r.skip(4) ? r.u32() : std::nullopt;
    if (!count || *count > r.remaining() / entry_size) return std::unexpected(too_short(type));
    return *count;
}

std::expected<std::vector<StcoUnit>, MediaError> chunk_offsets(Bytes stbl, const char* type, bool wide) {
    auto box = table_box(stbl, type);
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    auto count = counted(r, type, wide ? 8 : 4);
    if (!count) return std::unexpected(count.error());
    std::vector<StcoUnit> out(*count);
    for (auto& chunk : out) chunk.offset = wide ? *r.u64() : *r.u32();
    return out;
}

}  // namespace table_detail

using namespace table_detail;

// The entry count is not trusted here: every whole entry that the payload holds is taken.
std::expected<std::vector<SttsUnit>, MediaError> parse_stts(Bytes stbl) {
    auto box = table_box(stbl, "stts");
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    if (!r.skip(8)) return std::unexpected(too_short("stts"));
    std::vector<SttsUnit> out;
    out.reserve(r.remaining() / 8);
    while (r.remaining() >= 8) out.push_back({*r.u32(), *r.u32()});
    return out;
}

std::expected<std::vector<StscUnit>, MediaError> parse_stsc(Bytes stbl) {
    auto box = table_box(stbl, "stsc");
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    if (!r.skip(8)) return std::unexpected(too_short("stsc"));
    std::vector<StscUnit> out;
    out.reserve(r.remaining() / 12);
    while (r.remaining() >= 12) {
        StscUnit run;
        run.first_chunk = *r.u32();
        run.samples_per_chunk = *r.u32();
        r.skip(4);  // sample description index
        out.push_back(run);
    }
    return out;
}

// Per-sample sizes, or one size (bytes 4 to 7) for every sample, as CBR audio is often written.
// Such a table lists nothing, so its count is taken only as far as `room` bytes hold the samples
// and a listed table could have described them; and as far as they hold them at
// kLeastOneSizeBytes each, so that a few bytes of moov can not make an index many times the file.
std::expected<StszHead, MediaError> read_stsz_head(Bytes stsz, std::uint64_t room) {
    ByteReader r(stsz);
    auto uniform = r.skip(4) ? r.u32() : std::nullopt;
    auto count = uniform ? r.u32() : std::nullopt;
    if (!count || (*uniform == 0 && *count > r.remaining() / 4)) return std::unexpected(too_short("stsz"));
    if (*uniform != 0 && (*count > room / *uniform || *count > kMaxMoovSize / 4))
        return std::unexpected(MediaError{Code::Invalid, "the stsz box describes more samples than the file holds"});
    if (*uniform != 0 && *uniform < kLeastOneSizeBytes && *count > room / kLeastOneSizeBytes)
        return std::unexpected(MediaError{Code::Invalid, "the stsz box describes too many samples of too few bytes"});
    return StszHead{*uniform, *count, stsz.subspan(12)};
}

std::expected<std::vector<StszUnit>, MediaError> parse_stsz(Bytes stbl, std::uint64_t room) {
    auto box = table_box(stbl, "stsz");
    if (!box) return std::unexpected(box.error());
    auto head = read_stsz_head(*box, room);
    if (!head) return std::unexpected(head.error());
    ByteReader r(head->entries);
    std::vector<StszUnit> out(head->count);
    for (std::uint32_t i = 0; i < head->count; ++i) out[i] = {0, i, head->uniform != 0 ? head->uniform : *r.u32()};
    return out;
}

std::expected<std::vector<StcoUnit>, MediaError> parse_stco(Bytes stbl) { return chunk_offsets(stbl, "stco", false); }

std::expected<std::vector<StcoUnit>, MediaError> parse_co64(Bytes stbl) { return chunk_offsets(stbl, "co64", true); }

std::uint64_t chunk_offset_entries(Bytes stbl) {
    const bool wide = !find_mp4_box("stco", stbl, 0);
    const char* type = wide ? "co64" : "stco";
    auto box = table_box(stbl, type);
    if (!box) return 0;
    ByteReader r(*box);
    auto count = counted(r, type, wide ? 8 : 4);
    return count ? *count : 0;
}

std::uint64_t run_entries(Bytes stbl) {
    // every whole entry after the head, as parse_stsc and parse_stts take them
    const auto whole = [&](const char* type, std::size_t entry) -> std::uint64_t {
        auto box = find_mp4_box(type, stbl, 0);
        return box && box->size() >= 8 ? (box->size() - 8) / entry : 0;
    };
    return whole("stsc", 12) + whole("stts", 8);
}

std::expected<std::vector<std::uint32_t>, MediaError> parse_stss(Bytes stbl) {
    auto box = table_box(stbl, "stss");
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    if (!r.skip(8)) return std::unexpected(too_short("stss"));
    std::vector<std::uint32_t> out;
    out.reserve(r.remaining() / 4);
    while (r.remaining() >= 4) out.push_back(*r.u32());
    return out;
}

// Version 1 offsets are signed; version 0 ones are read the same way, as the common decoders do
// (no real file has an offset of 2^31 ticks).
std::expected<std::vector<CttsUnit>, MediaError> parse_ctts(Bytes stbl) {
    auto box = table_box(stbl, "ctts");
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    auto count = counted(r, "ctts", 8);
    if (!count) return std::unexpected(count.error());
    std::vector<CttsUnit> out(*count);
    for (auto& run : out) run = {*r.u32(), static_cast<std::int32_t>(*r.u32())};
    return out;
}

std::expected<std::vector<ElstUnit>, MediaError> parse_elst(Bytes edts) {
    auto box = table_box(edts, "elst");
    if (!box) return std::unexpected(box.error());
    ByteReader r(*box);
    const bool wide = !box->empty() && (*box)[0] == 1;
    auto count = counted(r, "elst", wide ? 20 : 12);
    if (!count) return std::unexpected(count.error());
    std::vector<ElstUnit> out(*count);
    for (auto& edit : out) {
        if (wide) {
            edit.segment_duration = *r.u64();
            edit.media_time = static_cast<std::int64_t>(*r.u64());
        } else {
            edit.segment_duration = *r.u32();
            edit.media_time = static_cast<std::int32_t>(*r.u32());
        }
        edit.media_rate_integer = static_cast<std::int16_t>(*r.u16());
        edit.media_rate_fraction = *r.u16();
    }
    return out;
}

}  // namespace zeri::file_format::mp4
