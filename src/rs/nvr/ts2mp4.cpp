/*
 * Turns a time range of recorded TS segments into one MP4 file in the background. convert checks
 * the request, finds the segments, claims the output path, creates the work file and posts
 * process_ts_file, answering with a task id without waiting for the result. The conversion demuxes
 * the segments and streams the samples into the work file while PacketTables notes where each
 * lies, then writes the moov behind them and renames the file to its output. Claim and task record
 * outlive the request, so process_ts_file settles both before it returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <fmt/format.h>

#include "core/json.h"
#include "file_format/mp4/packet_tables.h"
#include "file_format/mp4/writer.h"
#include "file_format/ts/es_demux.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/recording.h"
#include "rs/nvr/tasks.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/names.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

namespace {

namespace mp4 = file_format::mp4;
namespace ts = file_format::ts;
using file_format::MediaPacket;

// The conversion's lines about the audio it reads and the time stamps it repairs.
constexpr std::string_view kAudioLogTarget = "zeri::rs::nvr::mp4::audio";
constexpr std::string_view kMp4LogTarget = "zeri::rs::nvr::mp4::common";

// Samples start at this offset. The mdat header needs the payload size, so these bytes are filled
// in last.
constexpr std::size_t kHead = mp4::kFtypSize + 8;  // ftyp and the small mdat header
constexpr std::size_t kWriteBuffer = 1u << 20;

using util::Fd;

std::string error_text() { return std::strerror(errno); }

// Samples go out through one buffer; the first failed write ends the conversion.
class Payload {
public:
    explicit Payload(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
    // True may mean the bytes are only buffered; a write error then shows at a later append or at
    // the final flush. offset_ counts bytes accepted, not bytes on disk.
    bool append(std::string_view bytes) {
        if (failed_) return false;
        buf_.append(bytes);
        offset_ += bytes.size();
        return buf_.size() < kWriteBuffer || flush();
    }
    bool flush() {
        if (!failed_ && !buf_.empty() && !util::write_all(fd_, buf_.data(), buf_.size())) {
            failed_ = true;
            error_ = error_text();
        }
        buf_.clear();
        return !failed_;
    }
    std::uint64_t offset() const { return offset_; }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    int fd_;
    std::string buf_;
    std::uint64_t offset_ = kHead;
    bool failed_ = false;
    std::string error_;
};

// One read buffer for every segment, sized to the largest: growing a buffer that keeps its
// bytes would hold the old block and the new one at once.
class SegmentBuffer {
public:
    // The old block is freed before the new one is allocated, so when n exceeds the capacity its
    // contents are lost and earlier pointers go stale.
    char* reserve(std::size_t n) {
        if (n > capacity_) {
            data_.reset();
            data_ = std::make_unique_for_overwrite<char[]>(n);
            capacity_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

std::size_t largest_file(const std::vector<std::string>& files) {
    std::size_t largest = 0;
    for (const auto& path : files) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            largest = std::max(largest, static_cast<std::size_t>(st.st_size));
    }
    return largest;
}

// Reads every segment into `payload` and `t`; false once writing failed.
bool demux_files(const std::vector<std::string>& files, Payload& payload, mp4::PacketTables& t, ts::EsDemuxer& demux) {
    demux.on_packet = [&](const MediaPacket& p) {
        // Read before append moves it: this is the file position of the packet's first byte. A
        // packet whose append fails gets no table entry.
        const std::uint64_t at = payload.offset();
        if (payload.append(p.bytes)) t.add(p, at, demux.aac());
    };

    SegmentBuffer buffer;  // one segment at a time
    buffer.reserve(largest_file(files));
    for (const auto& path : files) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // A segment that cannot be opened is skipped, leaving a gap rather than ending the
        // conversion.
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
            ZLOG_ERROR("can not open file : {}", path);
            ZLOG_ERROR("{}", error_text());
            continue;
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        char* data = buffer.reserve(size);  // grows only for a segment that grew since
        std::size_t got = 0;
        // read may return less than asked. After an error or an early end of file, the bytes got
        // so far are still demuxed.
        while (got < size) {
            const ssize_t n = ::read(fd.get(), data + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ZLOG_WARN("meet error when try to read ts file");
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        // A trailing piece shorter than a packet is ignored: 400 bytes hold 188-byte packets at 0
        // and 188, and the last 24 are dropped. A bad packet gives up the rest of this segment,
        // not the next one.
        for (std::size_t at = 0; at + ts::kTsPacket <= got; at += ts::kTsPacket) {
            if (!demux.push(std::span<const std::uint8_t, ts::kTsPacket>(bytes + at, ts::kTsPacket))) {
                ZLOG_WARN("meet invalid ts packet header, first byte is not 0x47");
                break;
            }
        }
        demux.end_of_file();
        ZLOG_INFO("end process ts file : {}", path);
        // Checked once per segment, after end_of_file, so a failed write is seen wherever in the
        // segment it came; until then append refuses further bytes.
        if (payload.failed()) return false;
    }
    return payload.flush();
}

// pwrite leaves the descriptor's own position alone. process_ts_file relies on that: after the
// head is written at 0, the moov still goes behind the payload.
bool write_at(int fd, std::string_view bytes, off_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A payload past 4 GiB needs the 16-byte mdat header: the file is written again behind it.
bool rewrite_large(const std::string& work, std::uint64_t payload, const std::string& moov, const std::string& into) {
    Fd in(::open(work.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    Fd out(::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (in.get() < 0 || out.get() < 0) return false;
    const std::string head = mp4::make_ftyp() + mp4::make_mdat_header(payload, true);
    if (!util::write_all(out.get(), head.data(), head.size())) return false;
    std::string buf(kWriteBuffer, '\0');
    std::uint64_t left = payload;
    // Skips the small head of the work file, as the new head is already written. The copy covers
    // exactly payload bytes, and an earlier end of file is a failure.
    off_t at = static_cast<off_t>(kHead);
    while (left > 0) {
        const ssize_t n = ::pread(in.get(), buf.data(), std::min<std::uint64_t>(left, buf.size()), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!util::write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return false;
        left -= static_cast<std::uint64_t>(n);
        at += n;
    }
    return util::write_all(out.get(), moov.data(), moov.size());
}

// Every failure ends here: nothing partial is left behind.
void fail(const std::string& task_id, const std::string& work, const std::string& output,
          const std::string& rewritten = {}) {
    std::error_code ec;
    std::filesystem::remove(work, ec);
    if (!rewritten.empty()) std::filesystem::remove(rewritten, ec);
    // State 2 is the failed end, 0 the good one and 1, set by convert, a task still under way. The
    // claim goes last, so a new conversion of this output cannot start while files are still being
    // removed here.
    finish_task(task_id, 2);
    release_output(output);
}

std::string percent_all(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Slashes and dots are escaped too, so a whole path fits into one segment of the download
        // URL: "/a.mp4" becomes "%2Fa%2Emp4".
        if (std::isalnum(c)) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Precise to the second, so two tasks of one stream may ask for the same id; insert_task then adds
// a suffix.
std::string local_stamp(std::uint64_t ms) {
    const auto t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// Caps values past the signed range, which a plain cast would turn negative.
std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

}  // namespace

// The task must be recorded, output claimed and work created beforehand; the open below has no
// O_CREAT, so a work file that has vanished is a failure. Each return leaves the task finished and
// the claim released.
void process_ts_file(const std::string& task_id, const std::vector<std::string>& files, const std::string& output,
                     const std::string& work, std::uint64_t small_mdat_limit) {
    Fd fd(::open(work.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        ZLOG_WARN("Failed to create or truncate MP4 file {}: {}", work, error_text());
        return fail(task_id, work, output);
    }
    // Holds the place of ftyp and the small mdat header, so the first sample lands at kHead, where
    // Payload starts counting.
    const std::string placeholder(kHead, '\0');
    Payload payload(fd.get());
    mp4::PacketTables t({.tables = kLogTarget, .timestamps = kMp4LogTarget});
    ts::EsDemuxer demux(kAudioLogTarget);
    if (!util::write_all(fd.get(), placeholder.data(), placeholder.size()) || !demux_files(files, payload, t, demux)) {
        // The payload keeps the text of its own failure, as errno may have changed by now.
        ZLOG_WARN("{}", payload.failed() ? payload.error() : error_text());
        return fail(task_id, work, output);
    }
    const std::uint64_t size = payload.offset() - kHead;
    if (size == 0) {
        ZLOG_WARN("there are no any video or audio data,exit! {}", work);
        return fail(task_id, work, output);
    }
    if (!t.has_video()) {
        ZLOG_WARN("There are no any video sample,exit");
        return fail(task_id, work, output);
    }
    if (demux.sps().empty()) ZLOG_WARN("the sps of video was not found,exit");
    if (demux.pps().empty()) ZLOG_WARN("the pps of video was not found,exit");
    if (demux.sps().empty() || demux.pps().empty()) return fail(task_id, work, output);

    const bool large = size > small_mdat_limit;
    // The tables hold positions behind the 8-byte mdat header. The 16-byte one pushes the samples
    // 8 bytes further, so a sample noted at kHead then lies at kHead + 8.
    auto built = t.build(demux.sps(), demux.pps(), large ? 8 : 0);
    if (!built) return fail(task_id, work, output);
    const std::string moov = mp4::make_moov(built->video, built->audio ? &*built->audio : nullptr);

    std::string finished = work;
    if (large) {
        finished = json::temp_path_beside(output).string();
        fd.reset();
        if (!rewrite_large(work, size, moov, finished)) {
            ZLOG_WARN("{}", error_text());
            return fail(task_id, work, output, finished);
        }
        std::error_code ec;
        std::filesystem::remove(work, ec);
    } else {
        const std::string head = mp4::make_ftyp() + mp4::make_mdat_header(size);
        if (!write_at(fd.get(), head, 0) || !util::write_all(fd.get(), moov.data(), moov.size())) {
            ZLOG_WARN("{}", error_text());
            return fail(task_id, work, output);
        }
        fd.reset();
    }
    // The output name appears in one step with a complete file behind it, replacing an older file
    // of that name.
    if (::rename(finished.c_str(), output.c_str()) != 0) {
        ZLOG_WARN("Failed to create or truncate MP4 file {}: {}", output, error_text());
        return fail(task_id, finished, output);
    }
    finish_task(task_id, 0);
    release_output(output);
    ZLOG_INFO("make mp4 file over : {}", output);
}

net::Task<net::Response> convert(net::Request& req) {
    auto body = net::json_body<StreamRange>(req);
    if (!body) co_return std::move(body.error());
    const StreamRange& r = *body;
    if (!r.app_name) co_return net::reply_message(400, "the parameter app_name is missing");
    if (!r.stream_name) co_return net::reply_message(400, "the parameter stream_name is missing");
    if (!r.start_time) co_return net::reply_message(400, "the parameter start_time is missing");
    std::uint64_t end = 0;
    // When both are given, end_time wins over duration.
    if (r.end_time) {
        if (*r.end_time <= *r.start_time)
            co_return net::reply_message(400, "the parameter end_time must large than the parameter start_time");
        end = *r.end_time;
    } else if (r.duration) {
        if (*r.duration == 0) co_return net::reply_message(400, "the parameter duration must large than 0");
        // Compared by subtraction, since the sum itself could wrap. A start of 1000 and a duration
        // of 500 give an end of 1500.
        if (*r.duration > UINT64_MAX - *r.start_time)
            co_return net::reply_message(400, "the parameter duration is too large");
        end = *r.start_time + *r.duration;
    } else {
        co_return net::reply_message(400, "the parameter end_time and duration are missing");
    }
    // These names become parts of a file path below, so they are checked before it is built.
    if (!util::is_valid_name(*r.app_name)) co_return net::reply_message(400, "the parameter app_name is invalid");
    if (!util::is_valid_name(*r.stream_name))
        co_return net::reply_message(400, "the parameter stream_name is invalid");
    std::string file_name = r.file_name ? *r.file_name
                                        : fmt::format("{}_{}_{}_{}.mp4", *r.app_name, *r.stream_name, *r.start_time, end);
    // One leading slash is dropped, "/a.mp4" becoming "a.mp4"; what remains must pass the same
    // check as the other names.
    if (r.file_name && file_name.starts_with('/')) file_name.erase(0, 1);
    if (!util::is_valid_name(file_name) || file_name.ends_with(".tmp"))
        co_return net::reply_message(400, "the parameter file_name is invalid");

    auto root = co_await get_root_path(*req.context, *r.app_name, kLogTarget);
    if (!root) co_return net::reply_message(500, "internal error");
    const std::string stream_dir = *root + "/" + *r.app_name + "/" + *r.stream_name;
    auto files = get_file_list(stream_dir, "ts", as_signed(*r.start_time), as_signed(end));
    if (files.empty()) co_return net::reply_message(404, "can not find any recording file");
    ZLOG_INFO("find ts file count : {}, from {} to {}", files.size(), files.front(), files.back());

    const std::string output = stream_dir + "/" + file_name;
    // named with our process id: a start after a kill in the middle removes it
    const std::string work = json::temp_path_beside(output).string();
    // From here the claim must be given back on each way out: by this function on failure, by
    // process_ts_file once the job is posted.
    if (!claim_output(output)) co_return net::reply_message(409, "the mp4 file is being converted by another task");
    {
        // O_EXCL refuses a file that exists already. Creating it here lets the caller learn of an
        // unwritable directory at once, and the scope closes it before the conversion opens it.
        Fd created(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (created.get() < 0) {
            ZLOG_WARN("meet error when empty the old file : {}", work);
            ZLOG_WARN("{}", error_text());
            release_output(output);
            co_return net::reply_message(500, "internal error");
        }
    }

    const std::uint64_t created = now_ms();
    boost::json::object record;
    record["task_id"] = "";
    record["create_time"] = created;
    record["app_name"] = *r.app_name;
    record["stream_name"] = *r.stream_name;
    record["start_time"] = *r.start_time;
    record["end_time"] = end;
    record["file_name"] = file_name;
    record["absolute_file_name"] = output;
    record["file_size"] = 0u;
    record["download_url"] = "/v1/nvr/mp4/" + *r.app_name + "/" + *r.stream_name + "/" + percent_all(output);
    record["state"] = 1u;
    // Recorded before posting: a conversion may end before post_conversion returns, and
    // finish_task ignores an unknown id.
    const std::string id =
        insert_task(std::move(record), *r.app_name + "_" + *r.stream_name + "_" + local_stamp(created));

    if (!post_conversion([id, files = std::move(files), output, work] { process_ts_file(id, files, output, work); })) {
        ZLOG_WARN("refuse the mp4 convert task {} : {} tasks are waiting already", id, kMaxWaitingConversions);
        // No thread will run this job, so the record, the work file and the claim are undone here.
        forget_task(id);
        std::error_code ec;
        std::filesystem::remove(work, ec);
        release_output(output);
        co_return net::reply_message(500, "internal error");
    }

    boost::json::object reply;
    reply["code"] = 200;
    reply["task_id"] = id;
    reply["message"] = "ts2mp4 convert has been started!";
    co_return net::reply_json(200, reply);
}

}  // namespace zeri::rs::nvr
