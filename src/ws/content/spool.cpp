/*
 * Keeps the directory where upload chunks wait and the count of bytes in it. Space is reserved
 * against an atomic total instead of by walking the disk, and a periodic sweep removes old entries
 * and resets the total to what it finds. keep_upload_spool has to run at the start, since the
 * total is 0 until the first sweep. The walks open directories without following links and work
 * relative to the opened descriptors.
 */
#include "ws/content/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/runtime.h"
#include "util/fd.h"
#include "util/files.h"
#include "ws/content/tree.h"

namespace zeri::ws::content {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> spool_root() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("orvane-upload-" + std::to_string(::getuid()));
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string("can not make the upload spool : ") + std::strerror(errno));
    struct stat st {};
    // An entry that already existed passed the mkdir above, so what is there is examined now.
    // lstat shows a link as a link, which then fails the directory test; a mode of 0750 leaves
    // 0050 under the mask and is refused too.
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return std::unexpected("the upload spool " + root.string() + " is not a private directory of ours");
    return root;
}

std::string upload_key(const fs::path& real_dir, std::string_view file_name) {
    std::string text = real_dir.string();
    // The NUL keeps the two parts apart: without it "/a" with "bc" and "/ab" with "c" would give
    // the same text and so share one key.
    text.push_back('\0');
    text.append(file_name);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // The high four bits come first, so the byte 0xaf becomes "af" and the 32 bytes of SHA-256
        // become 64 characters.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

void sweep_spool(const fs::path& root, std::chrono::seconds age) {
    const util::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    const int fd = dir.get();
    const auto cutoff = std::chrono::system_clock::now() - age;
    const auto cutoff_s = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    for (const auto& name : util::names_at(fd)) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A directory's time moves when an entry in it is added or removed, so an upload that
        // still gains new chunks stays.
        if (st.st_mtim.tv_sec >= cutoff_s) continue;
        (void)remove_tree_at(fd, name);
        if (!S_ISDIR(st.st_mode)) ::unlinkat(fd, name.c_str(), 0);
    }
}

std::uint64_t spool_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    const util::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return total;
    const int fd = dir.get();
    for (const auto& name : util::names_at(fd)) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Regular files directly in the spool count, and so do those one level down; anything
        // deeper is not counted.
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        const util::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        for (const auto& chunk : util::names_at(sub.get())) {
            struct stat cs {};
            if (::fstatat(sub.get(), chunk.c_str(), &cs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(cs.st_mode))
                total += static_cast<std::uint64_t>(cs.st_size);
        }
    }
    return total;
}

namespace {

std::atomic<std::uint64_t> g_spool_total{0};

// What is too old goes, and the figure becomes what the walk found.
void sweep_and_count() {
    // a spool that is not ours is refused, and logged, by the uploads themselves
    auto root = spool_root();
    // When the spool is refused, the figure stays as it was.
    if (!root) return;
    sweep_spool(*root, kSpoolAge);
    g_spool_total.store(spool_bytes(*root));
}

}  // namespace

bool spool_reserve(std::uint64_t bytes) {
    std::uint64_t total = g_spool_total.load();
    do {
        // Written as a subtraction so that total + bytes can not overflow, and the first test
        // keeps the subtraction itself from wrapping. With 3 GiB in use, 1 GiB more still fits the
        // 4 GiB cap exactly; one byte more is refused.
        if (bytes > kSpoolCap || total > kSpoolCap - bytes) return false;
    } while (!g_spool_total.compare_exchange_weak(total, total + bytes));
    return true;
}

void spool_release(std::uint64_t bytes) {
    std::uint64_t total = g_spool_total.load();
    // Takes off no more than is there: releasing 8 from 5 leaves 0 and does not wrap. This can
    // happen once a sweep has set the figure lower.
    while (!g_spool_total.compare_exchange_weak(total, total - std::min(total, bytes))) {
    }
}

std::uint64_t spool_total() { return g_spool_total.load(); }

void keep_upload_spool() {
    // at once, so the first upload already meets the right figure
    sweep_and_count();
    // The timer starts one period from now because the first sweep has just been done.
    runtime::every(kSweepPeriod, std::chrono::system_clock::now() + kSweepPeriod, []() -> runtime::Task<void> {
        sweep_and_count();
        co_return;
    });
}

}  // namespace zeri::ws::content
