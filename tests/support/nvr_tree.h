// Recording trees as the engine writes them, cut by ffmpeg at test time: one-second TS segments of
// 160x120 H.264 and mono AAC below stream/YYYYMMDD_HHMMSS_mmm/YYYYMMDD_HHMM/.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zeri::test::nvr {

struct Recording {
    std::vector<std::filesystem::path> segments;  // in order
    std::filesystem::path joined;                 // the segments back to back, one TS file
};

// `seconds` segments, cut once per process and kind, copied into `stream_dir` as recorded on
// 2024-06-15 from 10:00:00 local time on.
Recording make_recording(const std::filesystem::path& stream_dir, bool b_frames, int seconds = 3);

// "HHMMSS_mmm_HHMMSS_mmm.ts" of second `k` after 10:00:00.
std::string segment_name(int k);

// The decoded frames' hashes of one stream ("v" or "a") of a media file, in order.
std::vector<std::string> frame_md5s(const std::filesystem::path& file, const std::string& stream);

}  // namespace zeri::test::nvr
