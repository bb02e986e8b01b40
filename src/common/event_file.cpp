/*
 * Reads event text files line by line with bounded memory and in slices, so that a long file can
 * be worked through over many calls. EventLineSplitter fills a buffer with pread and cuts it at
 * newlines; hand_on checks the lines and passes them to a callback. EventLines owns the descriptor
 * and runs up to two splitters over it: check() goes through the file without handing anything on,
 * then read() delivers the lines up to the size that was checked. event_list_steps drives open,
 * check and read from repeated calls. A line's text points into the buffer, so a callback must
 * copy what it keeps.
 */
#include "common/event_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "util/fd.h"
#include "util/names.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zeri::common {

// Tests the shape alone, eight ASCII digits, and not whether the calendar has such a day.
bool is_event_day_name(std::string_view date) {
    if (date.size() != 8) return false;
    for (char c : date)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<fs::path> event_file_path(std::string_view app, std::string_view stream, std::string_view date,
                                        std::string_view category) {
    // All four parts are checked before one is joined, for example to
    // event/live/cam1/20240131/alarm.txt.
    if (!util::is_valid_name(app) || !util::is_valid_name(stream) || !util::is_valid_name(category) ||
        !is_event_day_name(date))
        return std::nullopt;
    std::string file(category);
    file += ".txt";
    return fs::path("event") / std::string(app) / std::string(stream) / std::string(date) / file;
}

namespace {

// Times are in nanoseconds. The last value is the allocated bytes, st_blocks counting 512-byte
// units, capped at the size: 1,000 bytes in 8 blocks give 1,000, while a sparse file gives less
// than its size.
FileStamp stamp_from(const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
            std::min(size, static_cast<std::uint64_t>(st.st_blocks) * 512)};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kPage = 4096;
// The longest line plus its newline. This many bytes held without a newline prove a line too long.
constexpr std::size_t kMostHeld = kEventLineLimit + 1;
// Stands for no limit. Adding 1 to it would wrap to 0, so check() treats it apart.
constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();

using Line = EventLineSplitter::Line;

// Non-blocking: opening a FIFO must not wait for a writer. Only a regular file ends: a FIFO, or
// a device such as /dev/zero behind a link, is refused on the descriptor, whatever the name led to.
util::Fd open_file(const fs::path& path) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

// A complete line loses a "\r" before its "\n" and must be UTF-8; false when it is not.
bool checked(Line& line) {
    // An unfinished last line may stop inside a character, so it passes unchecked and keeps a
    // trailing "\r".
    if (!line.complete) return true;
    if (line.text.ends_with('\r')) line.text.remove_suffix(1);
    return util::is_valid_utf8(line.text);
}

// Lines checked and handed on until `until` bytes of them are: true once the last was.
std::expected<bool, EventFileError> hand_on(EventLineSplitter& lines, std::uint64_t until,
                                            const std::function<void(std::string_view)>& on_line) {
    // Compared between lines, so a line is handed on whole even when it goes past `until`.
    while (lines.handed_on() < until) {
        auto line = lines.next();
        // A pause is no failure: false tells the caller to allow more bytes and come again.
        if (!line && line.error() == EventFileError::Paused) return false;
        if (!line) return std::unexpected(line.error());
        if (!*line) return true;
        if (!checked(**line)) return std::unexpected(EventFileError::NotUtf8);
        on_line((*line)->text);
    }
    return false;
}

}  // namespace

// Must name the alignment used by the new[] in make_room; a mismatch is undefined behaviour.
void EventLineSplitter::PageDelete::operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPage}); }

void EventLineSplitter::make_room() {
    // Held bytes are placed so that the next read starts at the same offset in a memory page as in
    // a file page. With read_ 10000 and 100 bytes held, they start at 9900 % 4096 = 1708 and end
    // at 1808, which is 10000 % 4096.
    const std::size_t held = filled_ - begin_;
    // where the held bytes' first one sits in its page of the file
    std::size_t at = static_cast<std::size_t>((read_ - held) % kPage);
    // A line longer than the buffer grows it, exactly (a plain resize may double it), up to the
    // longest line and its end.
    std::size_t size = size_;
    while (at + held >= size && size < kMostHeld) size = std::min(std::max(kBlock, size * 2), kMostHeld);
    // at the most, a line near the limit gives up its place for room
    if (at + held >= size) at = 0;
    if (size != size_) {
        // The old buffer is let go only after the held bytes are copied out of it.
        std::unique_ptr<char[], PageDelete> grown(static_cast<char*>(::operator new[](size, std::align_val_t{kPage})));
        if (held > 0) std::memcpy(grown.get() + at, buf_.get() + begin_, held);
        buf_ = std::move(grown);
        size_ = size;
    } else if (at != begin_) {
        // The old and new places may overlap, which memcpy does not allow.
        std::memmove(buf_.get() + at, buf_.get() + begin_, held);
    }
    begin_ = at;
    filled_ = at + held;
}

std::expected<std::optional<Line>, EventFileError> EventLineSplitter::next() {
    for (;;) {
        const char* start = buf_.get() + begin_;
        const std::size_t held = filled_ - begin_;
        // With nothing held there may be no buffer yet, and memchr must not get a null pointer.
        if (held > 0)
            if (const auto* nl = static_cast<const char*>(std::memchr(start, '\n', held))) {
                const auto length = static_cast<std::size_t>(nl - start);
                taken(length + 1);
                if (std::exchange(skipping_, false)) continue;  // the end of a line too long to hand on
                return Line{{start, length}, true};
            }
        // Dropping the bytes keeps a line of any length within kMostHeld. A line of exactly
        // kEventLineLimit bytes still passes, as its newline is found above.
        if (skipping_ || held > kEventLineLimit) {
            skipping_ = true;
            taken(held);
        }
        if (ended_) {
            // The tail of a line being skipped was dropped above, so it does not come out as an
            // unfinished line.
            const std::size_t rest = filled_ - begin_;
            if (rest == 0) return std::nullopt;
            taken(rest);
            return Line{{start, rest}, false};
        }
        make_room();
        if (read_ >= next_check_) {
            next_check_ = read_ + kEventStopCheck;
            if (stop_ && stop_()) return std::unexpected(EventFileError::Stopped);
        }
        // Tested before the pause, so a splitter whose limit and pause fall together ends instead
        // of pausing.
        if (read_ >= limit_) {
            ended_ = true;
            continue;
        }
        if (read_ >= pause_at_) return std::unexpected(EventFileError::Paused);
        // At least 1: make_room leaves space and both bounds were tested above. A pread result of
        // 0 therefore means the end of the file.
        const auto want =
            static_cast<std::size_t>(std::min({std::uint64_t{size_ - filled_}, limit_ - read_, pause_at_ - read_}));
        ssize_t n;
        // pread leaves the descriptor's own position alone, which lets two splitters share one
        // descriptor.
        do n = ::pread(fd_, buf_.get() + filled_, want, static_cast<off_t>(read_));
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(EventFileError::Unreadable);
        if (n == 0) ended_ = true;
        filled_ += static_cast<std::size_t>(n);
        read_ += static_cast<std::uint64_t>(n);
    }
}

// There is no check() pass here, so lines may already have been handed on when an error comes
// back.
std::expected<void, EventFileError> read_event_lines(const fs::path& path,
                                                     const std::function<void(std::string_view)>& on_line) {
    auto lines = EventLines::open(path);
    if (!lines) return std::unexpected(lines.error());
    for (;;) {
        const auto done = lines->read(kEventSlice, on_line);
        if (!done) return std::unexpected(done.error());
        if (*done) return {};
    }
}

// The splitters use the raw descriptor number; `fd` is declared first, so it is closed after they
// are gone.
struct EventLines::Reader {
    util::Fd fd;
    EventStop stop;
    std::optional<EventLineSplitter> check;  // from the first check on
    EventLineSplitter lines;
    bool checked = false;
    bool done = false;
};

std::expected<EventLines, EventFileError> EventLines::open(const fs::path& path, EventStop stop) {
    util::Fd fd = open_file(path);
    if (!fd) return std::unexpected(EventFileError::Unreadable);
    // Taken before `fd` is moved; the number stays the same in the Reader.
    const int raw = fd.get();
    EventLineSplitter lines(raw, kWhole, stop);
    return EventLines(std::make_unique<Reader>(Reader{std::move(fd), std::move(stop), std::nullopt, std::move(lines)}));
}

std::expected<bool, EventFileError> EventLines::check(std::uint64_t bytes, std::uint64_t most) {
    Reader& r = *reader_;
    if (r.checked) return true;
    if (!r.check) r.check.emplace(r.fd.get(), kWhole, r.stop);
    EventLineSplitter& check = *r.check;
    // never a byte further than the one that shows the file longer than `most`
    const std::uint64_t room = most == kWhole ? kWhole : most + 1 - std::min(check.read(), most + 1);
    // With `most` 1,048,576 and 1,048,000 bytes read, 577 more are allowed: the last one proves
    // the file too long.
    check.allow(std::min(bytes, room));
    const auto done = hand_on(check, kWhole, [](std::string_view) {});
    if (!done) return std::unexpected(done.error());
    // Tested before `done`, so a file that ended just past `most` is still refused.
    if (check.read() > most) return std::unexpected(EventFileError::Longer);
    if (!*done) return false;
    // Limited to the checked size, so bytes appended later are not delivered unchecked. It
    // replaces the old splitter, so check() has to finish before the first read().
    r.lines = EventLineSplitter(r.fd.get(), check.read(), r.stop);
    r.checked = true;
    return true;
}

std::uint64_t EventLines::checked() const { return reader_->check ? reader_->check->read() : 0; }

// kWhole until check() has finished, the checked size from then on.
std::uint64_t EventLines::size() const { return reader_->lines.limit(); }

std::uint64_t EventLines::read_so_far() const { return reader_->lines.read(); }

std::optional<FileStamp> EventLines::stamp() const {
    struct stat st {};
    // Asks the open descriptor, not the path, so a file put in its place under the same name is
    // not mistaken for it.
    if (::fstat(reader_->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

EventLines::EventLines(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
EventLines::EventLines(EventLines&&) noexcept = default;
EventLines& EventLines::operator=(EventLines&&) noexcept = default;
// Defaulted here, where Reader is complete, as unique_ptr needs to delete it.
EventLines::~EventLines() = default;

std::expected<bool, EventFileError> EventLines::read(std::size_t bytes,
                                                     const std::function<void(std::string_view)>& on_line) {
    Reader& r = *reader_;
    if (r.done) return true;
    // A small `bytes` limits what is handed on, not the reading, which may still take a full
    // slice.
    r.lines.allow(std::max<std::uint64_t>(bytes, kEventSlice));
    auto done = hand_on(r.lines, r.lines.handed_on() + bytes, on_line);
    if (!done) return std::unexpected(done.error());
    r.done = *done;
    return r.done;
}

namespace {
constexpr std::size_t kStepBytes = 1 << 20;
}  // namespace

bool event_list_by_steps(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kStepBytes;
}

net::ListStep event_list_steps(fs::path path, EventItem item) {
    // Empty until the first step, so making the step function opens no file. EventLines cannot be
    // copied, so neither can the closure.
    std::optional<EventLines> lines;
    return [path = std::move(path), item = std::move(item), lines = std::move(lines), checked = false](
               net::ListItems& items) mutable -> std::optional<bool> {
        if (!lines) {
            // `items` lives as long as the list's making, and with it these lines
            auto opened = EventLines::open(path, [&items] { return items.client_gone(); });
            if (!opened) return std::nullopt;
            lines.emplace(std::move(*opened));
        }
        if (!checked) {
            // Where a long run is not allowed, the check stops one byte past 1 MiB.
            auto done = lines->check(kEventSlice, items.may_take_long() ? kWhole : kStepBytes);
            if (!done && done.error() == EventFileError::Longer) {
                // grown past a step since it was judged short: its check is a long one
                items.run_later();
                return false;
            }
            if (!done) return std::nullopt;
            if (!*done) {
                items.opening_goes_on();
                return false;
            }
            checked = true;
            // A file over 1 MiB gives up its turn after the check; a shorter one is read in this
            // same call.
            if (lines->size() > kStepBytes) return false;
        }
        // Badly encoded complete lines were caught by the check, before any item was made.
        auto done = lines->read(kStepBytes, [&](std::string_view line) { item(line, items); });
        if (!done) return std::nullopt;
        return *done;
    };
}

}  // namespace zeri::common
