// Reading the engine's event files event/<app>/<stream>/<YYYYMMDD>/<category>.txt, one line at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/list_reply.h"

namespace zeri::common {

// event/<app>/<stream>/<date>/<category>.txt, relative to the working directory; nullopt when
// app, stream or category is not a single safe segment or date is not eight ASCII digits, so
// nothing from a request can reach outside the event tree.
std::optional<std::filesystem::path> event_file_path(std::string_view app, std::string_view stream,
                                                     std::string_view date, std::string_view category);

// True for exactly eight ASCII digits, the form of the day directories.
bool is_event_day_name(std::string_view date);

enum class EventFileError {
    Unreadable,  // missing, not a regular file, no permission, a read error
    NotUtf8,     // a complete line that is not UTF-8 text
    Stopped,     // the reader was told to stop: nobody wants the lines any more
    Longer,      // longer than the reader was to check
    Paused,      // read as far as it was allowed this time (see EventLineSplitter::allow): go on later
};

// Asked every kEventStopCheck bytes read whether to stop: a reader whose client has gone reads
// no further than that, however long the file or its lines.
using EventStop = std::function<bool()>;
inline constexpr std::uint64_t kEventStopCheck = std::uint64_t{64} << 20;

// What a pass over a day reads in one job of a blocking pool before it gives its thread back:
// a few milliseconds, so that short work queued behind it waits for no more than that.
inline constexpr std::uint64_t kEventSlice = std::uint64_t{4} << 20;

// The longest line handed on, its "\n" not counted. The receiver writes an event of a few
// hundred bytes; a longer line is a broken file, and holding it would let one file take the
// memory of the process.
inline constexpr std::size_t kEventLineLimit = std::size_t{1} << 20;

// The lines of an open file from its start up to `limit` bytes, read in blocks: a line is held
// only while it is handed on. A line past kEventLineLimit is dropped as it is read up to its
// "\n", never handed on, so at most kEventLineLimit + 1 bytes are held however the file runs.
class EventLineSplitter {
public:
    struct Line {
        std::string_view text;  // without its "\n"
        bool complete;          // ended by "\n"
    };

    EventLineSplitter(int fd, std::uint64_t limit, EventStop stop = {})
        : fd_(fd), limit_(limit), stop_(std::move(stop)) {}

    // The next line, nullopt after the last; Paused once the bytes allowed are read.
    std::expected<std::optional<Line>, EventFileError> next();
    // From here on, reads no more than `bytes` before next() says Paused, however the lines run.
    void allow(std::uint64_t bytes) {
        pause_at_ = bytes > UINT64_MAX - read_ ? UINT64_MAX : read_ + bytes;
    }

    std::uint64_t limit() const { return limit_; }            // where the lines end at the latest
    std::uint64_t handed_on() const { return handed_on_; }  // bytes gone past: lines handed on or skipped
    std::uint64_t read() const { return read_; }            // bytes read from the file
    std::size_t held() const { return size_; }              // the memory kept for lines

private:
    struct PageDelete {
        void operator()(char* p) const;
    };

    void taken(std::size_t n) {
        begin_ += n;
        handed_on_ += n;
    }
    // Makes room after the bytes held, which start a line.
    void make_room();

    int fd_;
    std::uint64_t limit_;
    EventStop stop_;
    std::uint64_t next_check_ = kEventStopCheck;
    std::uint64_t pause_at_ = UINT64_MAX;
    // Page-aligned, and a byte sits at the same place in a page as in the file (but for a line
    // near the limit, see make_room): every read then copies between like places in a page, which
    // the kernel's copy does at its best pace on every CPU. Between two unlike places a few bytes
    // apart it runs several times slower on some, and where a slice's edge and the buffer's place
    // happened to fall would decide what a pass costs.
    std::unique_ptr<char[], PageDelete> buf_;
    std::size_t size_ = 0;
    std::size_t begin_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t read_ = 0;
    std::uint64_t handed_on_ = 0;
    bool ended_ = false;
    bool skipping_ = false;  // within a line too long to hand on
};

// Calls `on_line` for every line of the file in order, without its "\n" and without a "\r" just
// before it. A last line without "\n" is still handed on: it may be an event the receiver is
// writing right now, and the caller's parser turns such a half line away. That half line is
// also exempt from the UTF-8 check, since a write cut short may end inside a character.
// A line longer than kEventLineLimit is no event: it is skipped as a broken one, unchecked.
// Only a regular file is read (a FIFO or a device, through a link too, is Unreadable).
// The file is never held whole in memory. On an error the caller should drop what it gathered.
std::expected<void, EventFileError> read_event_lines(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view line)>& on_line);

// A file as it was when looked at: the same file unchanged has the same stamp. Its change time
// tells a file written again in place, or deleted and written anew under the same inode, with its
// size and modification time kept (a copy that keeps times): that time can not be set back. Its
// bytes that hold data (a sparse file's holes hold none) are told apart, not compared: the blocks
// a file takes change as it is written back, its content not.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t data_bytes = 0;
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns &&
               changed_ns == o.changed_ns;
    }
};
// The stamp of the regular file at `path` (through links), nullopt for anything else.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The lines of one event file a few at a time, as read_event_lines hands them on, each call
// reading a bounded part of the file, so that a pass through a long day gives its thread back
// between parts. A reply that goes out while it is made checks the file first, through to its end
// then (check), and refuses it as read_event_lines would, so that no such fault turns up once part
// of the reply is on its way; what the receiver adds afterwards is left to the next query. A pass
// that gathers its result before it answers reads unchecked: a fault found on the way fails it.
class EventLines {
public:
    // Opens the file (only a regular one); `stop` is asked as the splitter asks it, in the check
    // and in the reads.
    static std::expected<EventLines, EventFileError> open(const std::filesystem::path& path, EventStop stop = {});
    EventLines(EventLines&&) noexcept;
    EventLines& operator=(EventLines&&) noexcept;
    ~EventLines();

    // Checks on from where the check stopped, reading no more than `bytes`: true once the file is
    // checked to its end. A file found longer than `most` bytes is Longer, read no further than
    // one byte past them.
    std::expected<bool, EventFileError> check(std::uint64_t bytes, std::uint64_t most = UINT64_MAX);
    // The bytes the check has read.
    std::uint64_t checked() const;
    // The size of the file the check found, which the reads go up to (unchecked: the end they find).
    std::uint64_t size() const;
    // The bytes the reads have read.
    std::uint64_t read_so_far() const;
    // The open file's stamp, nullopt when it can not be had.
    std::optional<FileStamp> stamp() const;

    // The next lines until `bytes` of the file are read or handed on (or the end): false while
    // more follow. A line that fails the check (the file rewritten since it was checked) or a read
    // error is an error; a file that shrank meanwhile ends early.
    std::expected<bool, EventFileError> read(std::size_t bytes,
                                             const std::function<void(std::string_view line)>& on_line);

private:
    struct Reader;
    explicit EventLines(std::unique_ptr<Reader> reader);
    std::unique_ptr<Reader> reader_;
};

// Adds the item of one line to the list, when the line is listed.
using EventItem = std::function<void(std::string_view line, net::ListItems& items)>;

// The steps of an event list over one day's file (see net::reply_list_steps), each through
// about a megabyte of it. The first opens and checks the file, and lists a file of no more than
// a step at once; a longer one is checked a slice a step (the list's opening goes on) and listed
// by the steps after it, and its head need not wait for the check (see event_list_by_steps). A
// first step that may not take long checks no more than a step, and leaves a file grown past it
// since to run later. A file that can not be read gives the empty list, as it always has. A list
// whose client has gone stops reading within a step.
net::ListStep event_list_steps(std::filesystem::path path, EventItem item);
// Whether the file at `path` is over a step, so its list goes out by steps: its check may take
// long, and the head need not wait for it (see net::reply_list_steps' `head_first`, which asks it
// on a blocking pool: a stalled mount stalls no HTTP worker).
bool event_list_by_steps(const std::filesystem::path& path);

// The same for a query that names its file (`path()`) and keeps the record of a line it lists
// (`keep(line)`, an optional record), each kept record listed as json::write_record writes it.
template <class Query>
net::ListStep event_list_steps(Query query) {
    auto path = query.path();
    return event_list_steps(std::move(path), [query = std::move(query)](std::string_view line, net::ListItems& items) {
        if (auto kept = query.keep(line)) items.add_record(*kept);
    });
}

}  // namespace zeri::common
