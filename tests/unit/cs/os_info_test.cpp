// Host information: the GiB conversion, the /proc and os-release readers, and how failed
// queries leave their fields.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json.h"
#include "cs/server/os_info.h"

// Named, not anonymous: the test files are compiled in batches.
namespace os_info_test {

using namespace zeri::cs::server;

// Checks the host information from its parts up to the reply. The conversion from KiB and the text
// parsers run on fixed input, and collect runs on a reader whose queries are replaceable
// functions, so a single answer can be changed or taken away. The last test uses the real reader
// and compares it with what uname reports for this machine.
TEST(OsInfoGib, CutsToTwoDecimals) {
    struct Row {
        std::uint64_t kib;
        double gib;
    };
    // The third decimal is cut, not rounded: 16384000 / 1048576 is 15.625 and gives 15.62. The
    // last two rows stand on either side of one hundredth, as 10486 * 100 just exceeds 1048576 and
    // 10485 * 100 does not.
    for (const Row& r : {Row{16384000, 15.62}, Row{32768000, 31.25}, Row{8000000, 7.62}, Row{0, 0.0},
                         Row{1048575, 0.99}, Row{1048576, 1.0}, Row{10485, 0.0}, Row{10486, 0.01}})
        EXPECT_EQ(kib_to_gib(r.kib), r.gib) << r.kib;
}

TEST(OsInfoGib, HugeAmountDoesNotWrap) {
    const std::uint64_t kib = std::numeric_limits<std::uint64_t>::max();
    // The product with 100 needs more than 64 bits, hence the wide type. The quotient is about
    // 1.76e15, which a double holds exactly, so comparing for equality is sound.
    const auto hundredths = static_cast<std::uint64_t>(static_cast<unsigned __int128>(kib) * 100 / 1048576);
    EXPECT_EQ(kib_to_gib(kib), static_cast<double>(hundredths) / 100.0);
}

// Answers each query with a fixed value, and tests overwrite single members. The memory figures
// are given by position, in the order total, free, available, buffers, cached, swap total and swap
// free.
HostReader fake_reader() {
    return HostReader{
        .hostname = [] { return std::optional<std::string>("box"); },
        .os_type = [] { return std::optional<std::string>("Linux"); },
        .machine = [] { return std::optional<std::string>("aarch64"); },
        .os_release = [] { return std::optional<OsRelease>(OsRelease{"Debian GNU/Linux 12 (bookworm)"}); },
        .mem_info = [] { return std::optional<MemInfo>(MemInfo{16384000, 8000000, 32768000, 1048576, 10486, 0, 5}); },
        .cpu_num = [] { return std::optional<std::uint32_t>(8); },
        .cpu_speed_mhz = [] { return std::optional<std::uint64_t>(2599); },
        .proc_total = [] { return std::optional<std::uint64_t>(321); },
    };
}

TEST(OsInfoCollect, EveryQueryAnswered) {
    const auto body = zeri::json::compact(to_json(OsInfoMessage{.code = 200, .data = collect(fake_reader())}));
    // The release line has its own raw string delimiter because the text contains a bracket
    // followed by a quote, which would end a plain one. The 5 KiB of free swap are cut to 0.0.
    EXPECT_EQ(body,
              R"({"code":200,"data":{"os":"Linux","hostname":"box","arch":"aarch64",)"
              R"x("release":"Debian GNU/Linux 12 (bookworm)","totalmem":15.62,"freemem":7.62,"avail":31.25,)x"
              R"("buffers":1.0,"cached":0.01,"swap_total":0.0,"swap_free":0.0,"cpunum":8,"cpuspeed":2.599,)"
              R"("proc_total":321}})");
}

TEST(OsInfoCollect, CpuSpeedIsMhzOverThousand) {
    auto reader = fake_reader();
    reader.cpu_speed_mhz = [] { return std::optional<std::uint64_t>(2400); };
    EXPECT_EQ(collect(reader).cpuspeed, 2.4);
}

TEST(OsInfoCollect, ReleaseOnlyForLinuxWithPrettyName) {
    // Counts how often the release is queried, which the result alone could not show, since an
    // unasked query and a missing name both leave it empty.
    int release_asked = 0;
    auto reader = fake_reader();
    reader.os_release = [&] {
        ++release_asked;
        return std::optional<OsRelease>(OsRelease{});
    };
    EXPECT_EQ(collect(reader).release, "");  // Linux without a pretty name
    EXPECT_EQ(release_asked, 1);

    // The system name must match exactly, so other case or a leading blank already counts as not
    // Linux.
    for (const char* os : {"Darwin", "linux", " Linux"}) {
        reader.os_type = [os] { return std::optional<std::string>(os); };
        const auto info = collect(reader);
        EXPECT_EQ(info.os, os);
        EXPECT_EQ(info.release, "") << os;
    }
    // Still one: for the other systems the query is not made at all, rather than made and ignored.
    EXPECT_EQ(release_asked, 1);
}

TEST(OsInfoCollect, FailedQueriesLeaveOnlyTheirFields) {
    auto reader = fake_reader();
    // The memory figures come from one query, so its failure clears all seven together and nothing
    // else.
    reader.mem_info = [] { return std::optional<MemInfo>(); };
    auto info = collect(reader);
    for (double v : {info.totalmem, info.freemem, info.avail, info.buffers, info.cached, info.swap_total,
                     info.swap_free})
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(info.hostname, "box");
    EXPECT_EQ(info.cpunum, 8u);
    EXPECT_EQ(info.proc_total, 321u);

    // The release query would succeed here, but without a system name it is not reached, so its
    // text must not turn up in the reply.
    const HostReader failing{
        .hostname = [] { return std::optional<std::string>(); },
        .os_type = [] { return std::optional<std::string>(); },
        .machine = [] { return std::optional<std::string>(); },
        .os_release = [] { return std::optional<OsRelease>(OsRelease{"never asked"}); },
        .mem_info = [] { return std::optional<MemInfo>(); },
        .cpu_num = [] { return std::optional<std::uint32_t>(); },
        .cpu_speed_mhz = [] { return std::optional<std::uint64_t>(); },
        .proc_total = [] { return std::optional<std::uint64_t>(); },
    };
    // Failed queries do not fail the message: the code stays as given, and each field is present
    // with an empty text or zero.
    EXPECT_EQ(zeri::json::compact(to_json(OsInfoMessage{.code = 200, .data = collect(failing)})),
              R"({"code":200,"data":{"os":"","hostname":"","arch":"","release":"","totalmem":0.0,"freemem":0.0,)"
              R"("avail":0.0,"buffers":0.0,"cached":0.0,"swap_total":0.0,"swap_free":0.0,"cpunum":0,)"
              R"("cpuspeed":0.0,"proc_total":0}})");
}

TEST(OsInfoReaders, Meminfo) {
    const auto m = parse_meminfo(
        "MemTotal:       16384000 kB\nMemFree:         8000000 kB\nMemAvailable:   12000000 kB\n"
        "Buffers:          123456 kB\nCached:          2345678 kB\nSwapCached:            7 kB\n"
        "SwapTotal:       2097148 kB\nSwapFree:        2000000 kB\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total, 16384000u);
    EXPECT_EQ(m->free, 8000000u);
    EXPECT_EQ(m->avail, 12000000u);
    EXPECT_EQ(m->buffers, 123456u);
    EXPECT_EQ(m->cached, 2345678u);  // not SwapCached
    EXPECT_EQ(m->swap_total, 2097148u);
    EXPECT_EQ(m->swap_free, 2000000u);

    // A text with only MemFree gives no result instead of a record that is filled in part.
    EXPECT_FALSE(parse_meminfo("MemFree: 1 kB\n"));
    EXPECT_FALSE(parse_meminfo(""));
}

TEST(OsInfoReaders, OsReleasePrettyName) {
    struct Row {
        const char* text;
        std::optional<std::string> pretty;
    };
    // Quotes of either kind are taken off and escaped ones inside are resolved. The key must match
    // as a whole, so XPRETTY_NAME is another key, and the last line needs no newline.
    for (const Row& r : {
             Row{"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                 "Debian GNU/Linux 12 (bookworm)"},
             Row{"PRETTY_NAME=Alpine\n", "Alpine"},
             Row{"PRETTY_NAME='Single quoted'\n", "Single quoted"},
             Row{"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
             Row{"NAME=Debian\nID=debian\n", std::nullopt},
             Row{"XPRETTY_NAME=\"no\"\n", std::nullopt},
         })
        EXPECT_EQ(parse_os_release(r.text).pretty_name, r.pretty) << r.text;
}

TEST(OsInfoReaders, CpuMhzFirstProcessorCut) {
    // The first processor decides and its fraction is cut, so 2599.998 gives 2599 and not 2600.
    EXPECT_EQ(parse_cpu_mhz("processor\t: 0\ncpu MHz\t\t: 2599.998\nprocessor\t: 1\ncpu MHz\t\t: 3100.000\n"), 2599u);
    // Some processors list no clock rate, which is an absent value and not an error.
    EXPECT_EQ(parse_cpu_mhz("processor\t: 0\nBogoMIPS\t: 50.00\n"), std::nullopt);
}

TEST(OsInfoReaders, SystemReaderNamesThisHost) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    // Values that depend on the machine are only required to be above zero; the processor speed is
    // left out of the checks.
    const auto info = collect(system_reader());
    EXPECT_EQ(info.arch, u.machine);
    EXPECT_EQ(info.os, u.sysname);
    EXPECT_GT(info.cpunum, 0u);
    EXPECT_GT(info.proc_total, 0u);
    EXPECT_GT(info.totalmem, 0.0);
}

}  // namespace os_info_test
