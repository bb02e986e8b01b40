// The private spool of upload chunks: <TMPDIR or /tmp>/orvane-upload-<uid>, mode 0700, one
// directory per upload keyed by a hash of its target directory and file name.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zeri::ws::content {

inline constexpr std::uint64_t kSpoolCap = 4ull << 30;            // all chunks waiting together
inline constexpr std::chrono::hours kSpoolAge{24};                // an upload untouched this long is dropped

// The spool directory, made on first use; refused when it is a link, not ours or open to others.
std::expected<std::filesystem::path, std::string> spool_root();
// The directory name of one upload: hex SHA-256 of the real target directory, NUL, the file name.
std::string upload_key(const std::filesystem::path& real_dir, std::string_view file_name);
// Removes what in the spool was last changed before `age` ago (links are not followed).
void sweep_spool(const std::filesystem::path& root, std::chrono::seconds age);
// Bytes of the chunks in the spool.
std::uint64_t spool_bytes(const std::filesystem::path& root);

// The spool's bytes as a running figure, so that an upload costs the same at any spool size:
// uploads and merges add and take off what they store and remove, and the sweep walks the spool
// and sets it anew (what another process or a failed removal changed is caught up there).
// Adds `bytes` unless the figure would pass kSpoolCap; false then.
bool spool_reserve(std::uint64_t bytes);
void spool_release(std::uint64_t bytes);
std::uint64_t spool_total();
// Drops what is older than kSpoolAge and counts the spool anew: once now, then every kSweepPeriod
// on the main runtime.
inline constexpr std::chrono::minutes kSweepPeriod{10};
void keep_upload_spool();

}  // namespace zeri::ws::content
