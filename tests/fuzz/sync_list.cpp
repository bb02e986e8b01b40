// What a recording synchronisation reads from outside: the start request, and the peer's list of
// files with the names it gives them. The first byte chooses the reader; whatever a reader
// accepts must be made of single safe path components that place a file below its stream, and
// what is taken for a stream's window lies below that stream.
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "core/json.h"
#include "fuzz.h"
#include "rs/server/sync_plan.h"
#include "util/check_ip.h"
#include "util/names.h"

using namespace zeri;
namespace sv = rs::server;

namespace {

void peer_list(std::string_view text) {
    auto list = sv::read_peer_list(text);
    if (!list) return;
    FUZZ_CHECK(!list->empty(), fuzz::escaped(text));
    for (const auto& entry : *list) {
        const auto f = sv::read_peer_file(entry);
        if (!f) continue;
        const std::string shown = fuzz::escaped(json::compact(entry));
        for (const auto& name : {f->file_name, f->publish, f->record}) {
            FUZZ_CHECK(util::is_valid_name(name), shown);
            FUZZ_CHECK(name.find('/') == std::string::npos && name != ".." && name != ".", shown);
        }
        FUZZ_CHECK(f->publish != "sync" && f->publish != "removed", shown);
        FUZZ_CHECK(f->file_path.ends_with(f->publish + "/" + f->record), shown);
    }
    // What is taken for a stream's window lies below that stream, in plain text, within the bound.
    const auto window = sv::read_window("20240615", "10:00:00", "10:02:00");
    if (!window) return;
    const auto chosen = sv::select_peer_files(*list, "live", "cam", *window, 4);
    const std::string shown = fuzz::escaped(text);
    FUZZ_CHECK(chosen.files.size() <= 4 && chosen.files.size() + chosen.skipped == list->size(), shown);
    for (const auto& f : chosen.files) {
        const std::string below = "live/cam/" + f.publish + "/" + f.record;
        FUZZ_CHECK(f.file_path == below || f.file_path.ends_with("/" + below), shown);
        FUZZ_CHECK(std::none_of(f.file_path.begin(), f.file_path.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
                   shown);
    }
}

void start_request(std::string_view text) {
    const auto r = sv::read_sync_request(text);
    if (!r) return;
    const std::string shown = fuzz::escaped(text);
    FUZZ_CHECK(r->port >= 1, shown);
    FUZZ_CHECK(zeri::util::is_host(r->ip_addr), shown);
    FUZZ_CHECK(r->ip_addr.find_first_of("/?#@[] ") == std::string::npos, shown);
    FUZZ_CHECK(util::is_valid_name(r->app_name) && util::is_valid_name(r->stream_name), shown);
    FUZZ_CHECK(r->date.size() == 8 && r->start_time.size() == 8 && r->end_time.size() == 8, shown);
    // Never a crash, whatever the texts hold.
    (void)sv::read_window(r->date, r->start_time, r->end_time);
}

void local_path(std::string_view text) {
    const auto f = sv::read_local_file(text);
    if (!f) return;
    const std::string shown = fuzz::escaped(text);
    FUZZ_CHECK(util::is_valid_name(f->publish) && util::is_valid_name(f->record) && util::is_valid_name(f->name), shown);
    FUZZ_CHECK(text.ends_with("/" + f->publish + "/" + f->record + "/" + f->name), shown);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: peer_list(text); break;
        case 1: start_request(text); break;
        default: local_path(text); break;
    }
    return 0;
}
