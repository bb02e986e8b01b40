// The engine's event datagrams. Whatever arrives, an event is only ever stored as one line of a
// file below the event root, under names that are plain path segments, holding the datagram's
// bytes with its line breaks turned into blanks.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "core/json.h"
#include "core/values.h"
#include "fuzz.h"
#include "engine/event_receiver.h"
#include "util/names.h"

using namespace zeri;
using namespace zeri::engine;
using fuzz::escaped;
namespace fs = std::filesystem;

namespace {

std::string last_line(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string all(std::istreambuf_iterator<char>(in), {});
    FUZZ_CHECK(!all.empty() && all.back() == '\n', p.string());
    all.pop_back();
    const auto nl = all.rfind('\n');
    return nl == std::string::npos ? all : all.substr(nl + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = fuzz::scratch_dir() / "work" / "event";
    static int runs = 0;
    // Kept small: the files of earlier inputs only cost time.
    if (++runs % 512 == 0) fs::remove_all(root);

    const std::string_view in = fuzz::as_text(data, size);
    static EventWarnings warnings;
    const auto outcome = handle_event_datagram(in, root, warnings);
    if (outcome != EventOutcome::Stored) return 0;

    // Stored: where the names say, as one line.
    const auto doc = json::parse(in);
    FUZZ_CHECK(doc && doc->is_object(), escaped(in));
    const auto name = [&](std::string_view key) {
        auto t = core::text_at(*doc, {key});
        return t && !t->empty() ? *t : std::string("unKnow");
    };
    const std::string app = name("app"), stream = name("stream"), category = name("category");
    for (const auto& n : {app, stream, category}) FUZZ_CHECK(util::is_valid_name(n), escaped(n));
    // Eight digits, the days the readers ask for.
    const std::string day = event_day_name(core::number_at(*doc, {"timestamp"}).value_or(0));
    FUZZ_CHECK(day.size() == 8 && day.find_first_not_of("0123456789") == std::string::npos,
               fmt::format("{} from {}", day, escaped(in)));
    const fs::path file = root / app / stream / day / (category + ".txt");
    FUZZ_CHECK(fs::is_regular_file(file), fmt::format("{} from {}", file.string(), escaped(in)));
    FUZZ_CHECK(fs::canonical(file.parent_path()) == fs::canonical(root) / app / stream / day, file.string());
    std::string expected(in);
    for (char& c : expected)
        if (c == '\r' || c == '\n') c = ' ';
    FUZZ_CHECK(last_line(file) == expected, escaped(in));
    return 0;
}
