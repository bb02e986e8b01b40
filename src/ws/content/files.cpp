/*
 * Lists a directory of the content nodes, one page at a time. The request's directory is opened
 * under the roots, the entries are read through that descriptor, and the page is cut from the
 * complete list. Each request reads the whole directory again, so pages asked for one after
 * another can shift when files come or go. Entries keep the order in which the system returns
 * them; nothing sorts them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/json.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/fd.h"
#include "util/printable.h"
#include "util/utf8.h"
#include "ws/content/files.h"
#include "ws/content/roots.h"
#include "ws/relay_rows.h"
#include "ws/page.h"

ZLOG_FILE_TARGET()

namespace zeri::ws::content {

namespace {

constexpr std::uint64_t kPerPage = 20;

}  // namespace

std::string local_time_text(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A time that can not be converted gives an empty text.
    if (!::localtime_r(&t, &tm)) return {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 2024-03.
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::vector<MediaFile> read_entries(int dirfd) {
    std::vector<MediaFile> out;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller
    // keeps dirfd. Both share one read position, hence the rewind before reading.
    util::Fd copy(::dup(dirfd));
    DIR* d = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!d) return out;
    copy.release();  // the stream's now
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!util::is_valid_utf8(name)) continue;
        struct stat st {};
        // The link is followed here, so a link to a directory is listed as a directory.
        if (::fstatat(dirfd, e->d_name, &st, 0) != 0) continue;  // dangling links, vanished entries
        if (S_ISDIR(st.st_mode)) {
            out.push_back(MediaFile{true, std::string(name), 0, {}});
        } else if (S_ISREG(st.st_mode)) {
            if (json::temp_name_owner(name)) continue;  // a merge's work file, never the user's
            MediaFile f{false, std::string(name), 0, {}};
            struct stat own {};
            // For a link these are the size and time of the link itself, not of its target. When
            // the call fails, the entry stays with size 0 and no time.
            if (::fstatat(dirfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
                f.size = static_cast<std::uint64_t>(own.st_size);
                f.modified = local_time_text(own.st_mtim.tv_sec);
            }
            out.push_back(std::move(f));
        }
    }
    ::closedir(d);
    return out;
}

boost::json::object file_page(const std::vector<MediaFile>& entries, std::uint16_t asked) {
    const std::uint64_t n = entries.size();
    // Rounds up: 40 entries make 2 pages, 41 make 3, none make 0.
    const std::uint64_t total = n / kPerPage + (n % kPerPage != 0 ? 1 : 0);
    // A page past the end becomes the last one. With 45 entries and page 9 asked, total is 3, page
    // becomes 3, and the range runs from 40 to min(60, 45) = 45.
    const std::uint64_t page = std::min<std::uint64_t>(asked, total);
    std::uint64_t first = 0, last = n;
    if (total > 1) {
        // Page 0 shows the first page's entries, and keeps q - 1 from wrapping below zero; the
        // reply still names page 0.
        const std::uint64_t q = page == 0 ? 1 : page;
        first = (q - 1) * kPerPage;
        last = std::min(q * kPerPage, n);
    }
    boost::json::array list;
    for (std::uint64_t i = first; i < last; ++i) {
        const auto& f = entries[static_cast<std::size_t>(i)];
        list.push_back(boost::json::object{
            {"is_directory", f.is_directory}, {"name", f.name}, {"size", f.size}, {"modified", f.modified}});
    }
    boost::json::object out;
    out["code"] = 200;
    out["page"] = page;
    out["total_page"] = total;
    out["total_count"] = n;
    out["relative_path"] = "";
    out["sep"] = "/";
    out["list"] = std::move(list);
    return out;
}

net::Task<net::Response> list(net::Request& req) {
    auto dir = ws::query_value(req, "dir");
    if (!dir) co_return std::move(dir.error());
    if (!*dir) co_return net::refuse_query("missing field `dir`");
    // A page that can not be parsed counts as page 1.
    const auto page = ws::parse_page(net::percent_decode(req.param("page"))).value_or(1);
    if ((*dir)->empty()) co_return net::reply_json(404, {{"code", 500}, {"message", "internal error"}});

    // Outside the nodes the process may not list: the same 404 as any directory it can not read.
    auto opened = open_under_roots(**dir, O_RDONLY | O_DIRECTORY);
    if (!opened && opened.error() == kOutside) {
        ZLOG_WARN("the directory is outside the content nodes : {}", util::printable(**dir));
        co_return net::reply_message(404, "can not read file list from the directory");
    }
    if (!opened) {
        ZLOG_WARN("{}", std::strerror(opened.error()));
        co_return net::reply_message(404, "can not read file list from the directory");
    }
    auto entries = read_entries(opened->fd.get());
    co_return net::reply_json(200, file_page(entries, page));
}

}  // namespace zeri::ws::content
