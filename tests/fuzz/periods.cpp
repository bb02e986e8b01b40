// ZERI_PERIODS and ZERI_BOUNDS as start-up reads them. What they accept is every period within 1 ms
// and a day and every bound within 1 and 10^9, and written back as text it reads the same.
#include <fmt/format.h>

#include "core/context.h"
#include "fuzz.h"

using namespace zeri;

namespace {

// Puts six periods into one line of name=count pairs. The final check uses this text both as the
// input to read again and as the way to compare two results, so a period left out here would be
// neither fed back nor compared.
std::string text_of(const core::Periods& p) {
    return fmt::format("vod_session_idle={},vod_session_sweep={},invite_answer={},invite_pass={},device_save={},"
                       "cascade_numbering={}",
                       p.vod_session_idle.count(), p.vod_session_sweep.count(), p.invite_answer.count(),
                       p.invite_pass.count(), p.device_save.count(), p.cascade_numbering.count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    // Both readers get the same input, and a refusal by this one does not end the run.
    if (const auto b = core::bounds_from(in)) {
        const auto n = b->sync_peer_files;
        FUZZ_CHECK(!n || (*n >= 1 && *n <= 1000000000), fuzz::escaped(in));
        // With the bound unset the text is empty, and reading that must leave it unset again.
        const auto text = n ? fmt::format("sync_peer_files={}", *n) : std::string();
        const auto back = core::bounds_from(text);
        FUZZ_CHECK(back && back->sync_peer_files == n, fmt::format("{} -> {}", fuzz::escaped(in), text));
    } else {
        FUZZ_CHECK(!b.error().empty(), fuzz::escaped(in));
    }
    const auto p = core::periods_from(in);
    if (!p) {
        FUZZ_CHECK(!p.error().empty(), fuzz::escaped(in));
        return 0;
    }
    // Both ends count as valid: 86400000 passes, 86400001 and 0 do not.
    for (const auto d : {p->vod_session_idle, p->vod_session_sweep, p->invite_answer, p->invite_pass, p->device_save,
                         p->cascade_numbering})
        FUZZ_CHECK(d.count() >= 1 && d.count() <= 24LL * 3600 * 1000, fuzz::escaped(in));
    const auto text = text_of(*p);
    // The second argument carries an idle period of 7, yet the result must equal the text:
    // vod_session_idle=500 has to come back as 500.
    const auto back = core::periods_from(text, core::Periods{.vod_session_idle = std::chrono::milliseconds(7)});
    FUZZ_CHECK(back && text_of(*back) == text, fmt::format("{} -> {}", fuzz::escaped(in), text));
    return 0;
}
