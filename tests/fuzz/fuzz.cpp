/*
 * Stops a run on a failed check, gives the process one scratch directory and discards debug
 * logging. The directory is made by the first call to scratch_dir() and held in a function-local
 * static, whose destructor removes it at normal exit; abort() in fail() runs no destructors.
 * log_to_nowhere() builds on it, placing its links to /dev/null there.
 */
#include "fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "logger/log.h"

namespace zeri::fuzz {

void fail(const char* check, const char* file, int line, std::string_view detail) {
    std::fprintf(stderr, "\n==== fuzz check failed at %s:%d: %s\n", file, line, check);
    if (!detail.empty()) std::fprintf(stderr, "     %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zeri-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) fail("mkdtemp", __FILE__, __LINE__, "no scratch directory");
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
    static Scratch s;
    return s.path;
}

void use_daylight_saving_zone() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
}

void log_to_nowhere() {
    const auto dir = scratch_dir() / "logs";
    std::filesystem::create_directories(dir);
    // The links have to stand before init_log() gets the directory. A name that already exists
    // only sets ec and stays as it is.
    for (const char* name : {"zeri-access.log", "zeri-error.log", "gb28181-down-signal.log", "gb28181-up-signal.log"}) {
        std::error_code ec;
        std::filesystem::create_symlink("/dev/null", dir / name, ec);
    }
    logger::init_log("debug", dir);
}

std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // The backslash is escaped too: the text \x0a prints as \x5cx0a, while the byte 10 prints
        // as \x0a.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace zeri::fuzz
