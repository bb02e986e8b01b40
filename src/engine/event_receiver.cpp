/*
 * Receives event datagrams over UDP and appends each accepted one as a line to a text file chosen
 * by app, stream, local day and category. run_udp_server starts one detached thread, whose loop
 * passes every non-empty datagram to handle_event_datagram. That function validates the event,
 * creates the directory and leaves the write to append_line. The warning counters belong to the
 * loop and are handed down by reference, so repeated failures are counted across datagrams.
 */
#include "engine/event_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/event_file.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/values.h"
#include "logger/log.h"
#include "util/fd.h"
#include "util/names.h"
#include "util/printable.h"
#include "util/utf8.h"

namespace zeri::engine {
ZLOG_TARGET("zeri");

namespace {

// Large enough for any UDP payload: a long event is stored, not cut.
constexpr std::size_t kReceiveBufferSize = 65535;
constexpr std::string_view kUnknown = "unKnow";

// Replaces an absent or empty text with the placeholder, so that a path part made from it is never
// empty.
std::string name_or_unknown(const boost::json::value& doc, std::string_view key) {
    auto text = core::text_at(doc, {key});
    return text && !text->empty() ? std::move(*text) : std::string(kUnknown);
}

// One write() per line so a concurrent reader never sees two events interleaved; a failed or
// short write is undone so the file never holds half an event.
EventOutcome append_line(const std::filesystem::path& file, const std::string& line, EventWarnings& warnings,
                         logger::Repeats::Clock::time_point now) {
    // O_APPEND puts the line at the end of the file as it is at the moment of the write, even when
    // another process has written since the open.
    int raw = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (raw < 0) return EventOutcome::Failed;
    const util::Fd fd(raw);
    struct stat st{};
    // The size before the write is the length that a failed write is cut back to, so it has to be
    // read first.
    if (::fstat(fd.get(), &st) != 0) return EventOutcome::Failed;
    ssize_t written;
    // An interrupted write that returns -1 has stored nothing, so repeating it cannot double the
    // line.
    do {
        written = ::write(fd.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) return EventOutcome::Stored;
    // Saved before any logging, which may change errno. It is used only when write returned -1; a
    // short write, say 10 of 50 bytes, sets no error.
    const int err = errno;
    if (written < 0)
        ZLOG_WARN_REPEATED(warnings.not_stored, now, "{}", std::system_category().message(err));
    else
        ZLOG_WARN_REPEATED(warnings.not_stored, now, "failed to write whole buffer");
    (void)::ftruncate(fd.get(), st.st_size);
    return EventOutcome::Failed;
}

// Never returns normally. The buffer and the warnings are used by this thread alone and need no
// lock.
void receive_forever(util::UdpSocket socket, const std::filesystem::path& event_root) {
    std::vector<char> buffer(kReceiveBufferSize, '\0');
    EventWarnings warnings;
    // Wakes now and then without a datagram, so that the count of a burst of warnings comes out.
    const timeval wake{0, 250'000};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    for (;;) {
        // Returns -1 after a quarter of a second without a datagram and 0 for an empty one; both
        // skip the handling below but still pass the report of left-out warnings.
        ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        const auto now = logger::Repeats::Clock::now();
        warnings.report_left_out(now);
        if (n <= 0) continue;
        // Caught inside the loop, so an exception costs one datagram and not the receiver.
        try {
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
            handle_event_datagram(bytes, event_root, warnings, now);
        } catch (...) {
            core::report_panic(std::current_exception());
        }
    }
}

}  // namespace

std::expected<util::UdpSocket, std::string> bind_event_socket(std::uint16_t port) {
    return util::UdpSocket::bind("0.0.0.0", port);
}

void run_udp_server(util::UdpSocket socket, std::filesystem::path event_root) {
    // The thread outlives this call, so it owns the socket and the path. The lambda is mutable
    // because the socket is moved on out of its capture.
    std::thread([socket = std::move(socket), event_root = std::move(event_root)]() mutable {
        // An exception that left the thread function would end the whole process; this covers what
        // is thrown outside the loop's own try, such as the buffer's allocation.
        try {
            receive_forever(std::move(socket), event_root);
        } catch (...) {
            core::report_panic(std::current_exception());
        }
    }).detach();
}

std::string event_day_name(std::uint64_t timestamp_ms) {
    const std::uint64_t secs = timestamp_ms / 1000;
    // With a 64-bit time_t this cannot happen, as the largest input divided by 1000 still fits; it
    // matters where time_t is narrower.
    if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return {};
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    // The year is widened before 1900 is added, because tm_year can be close to the limit of int.
    // A tm of year 124, month 0 and day 5 gives "20240105".
    return fmt::format("{}{:02}{:02}", static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void EventWarnings::report_left_out(logger::Repeats::Clock::time_point now) {
    logger::log_left_out(kLogTarget, now, {&bad_name, &bad_time, &not_stored});
}

// The steps run from parsing to the disk, so nothing is created for an event that is dropped or
// refused. The caller may ignore the outcome, since warnings are logged here.
EventOutcome handle_event_datagram(std::string_view bytes, const std::filesystem::path& event_root,
                                   EventWarnings& warnings, logger::Repeats::Clock::time_point now) {
    if (bytes.empty()) return EventOutcome::Ignored;
    if (!util::is_valid_utf8(bytes)) return EventOutcome::Dropped;
    auto doc = json::parse(bytes);
    if (!doc || !doc->is_object()) return EventOutcome::Dropped;
    if (!core::text_at(*doc, {"category"})) return EventOutcome::Dropped;
    // an empty name would make a hidden ".txt" or an empty path part that no reader asks for
    const std::string category = name_or_unknown(*doc, "category");
    const std::string app = name_or_unknown(*doc, "app");
    const std::string stream = name_or_unknown(*doc, "stream");
    // These names become parts of the path below, so they must pass before any path is built.
    if (!util::is_valid_name(app) || !util::is_valid_name(stream) || !util::is_valid_name(category)) {
        ZLOG_WARN_REPEATED(warnings.bad_name, now,
                           "drop the event with an invalid name : app = {}, stream = {}, category = {}",
                           util::printable(app), util::printable(stream), util::printable(category));
        return EventOutcome::Refused;
    }
    // the readers know eight-digit days only: the years 1000 to 9999
    const auto timestamp = core::number_at(*doc, {"timestamp"}).value_or(0);
    // An event without a usable timestamp counts as 0 and is filed under the local day of the
    // epoch, 19700101 or, west of Greenwich, 19691231.
    const std::string day = event_day_name(timestamp);
    if (!common::is_event_day_name(day)) {
        ZLOG_WARN_REPEATED(warnings.bad_time, now, "drop the event with a timestamp out of range : {}", timestamp);
        return EventOutcome::Refused;
    }

    const std::filesystem::path dir = event_root / app / stream / day;
    std::error_code ec;
    // Directories that already exist are no error, so this runs for each event and also restores a
    // directory removed in the meantime.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        ZLOG_WARN_REPEATED(warnings.not_stored, now, "{}", ec.message());
        return EventOutcome::Failed;
    }
    // Raw CR/LF can only stand between JSON tokens, so blanks keep the event and its meaning.
    std::string line(bytes);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    // The line end goes into the same buffer so that the single write carries it together with the
    // event.
    line.push_back('\n');
    return append_line(dir / (category + ".txt"), line, warnings, now);
}

}  // namespace zeri::engine
