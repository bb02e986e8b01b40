// The typed settings of a video-on-demand application and a file's key document: the text and
// its parsed value read alike (error texts included), what is read writes back as a document
// that reads as the same record, and a refused text leaves no record.
// The second line on is a relative path from a request: what the check lets through has only
// proper segments and, joined below a root, stays below it however it is normalised.
#include <fmt/format.h>

#include "common/vod_conf.h"
#include "core/json.h"
#include "fuzz.h"
#include "util/paths.h"

using namespace zeri;
using fuzz::escaped;

namespace {

std::string written(const common::VodAppConf& c) { return json::compact(common::write_vod_app_conf(c)); }

void check_settings(std::string_view text) {
    const auto conf = common::read_vod_app_conf(text);
    if (auto value = json::parse_strict(text)) {
        const auto from_value = common::read_vod_app_conf(*value);
        FUZZ_CHECK(conf.has_value() == from_value.has_value(), escaped(text));
        if (conf) {
            FUZZ_CHECK(written(*conf) == written(*from_value), escaped(text));
        } else {
            FUZZ_CHECK(conf.error() == from_value.error(),
                       fmt::format("{}\ntext: {}\nvalue: {}", escaped(text), conf.error(), from_value.error()));
        }
    } else {
        FUZZ_CHECK(!conf, escaped(text));  // no JSON, no record
    }
    if (!conf) return;
    const std::string doc = written(*conf);
    const auto back = common::read_vod_app_conf(doc);
    FUZZ_CHECK(back && written(*back) == doc, escaped(doc));
}

void check_key(std::string_view text) {
    const auto key = common::read_aes_key(text);
    if (!key) return;
    const auto back = common::read_aes_key(
        json::compact(boost::json::object{{"url", key->url}, {"key", key->key}, {"other", nullptr}}));
    FUZZ_CHECK(back && back->key == key->key && back->url == key->url, escaped(text));
}

void check_relative_path(std::string_view rel) {
    if (!util::is_safe_relative_path(rel)) return;
    FUZZ_CHECK(!rel.empty() && !rel.starts_with('/') && !rel.ends_with('/'), escaped(rel));
    FUZZ_CHECK(rel.find("//") == std::string_view::npos && rel.find('\\') == std::string_view::npos &&
                   rel.find('\0') == std::string_view::npos,
               escaped(rel));
    const std::filesystem::path root = "/srv/root";
    const auto joined = (root / std::string(rel)).lexically_normal();
    const auto [r, p] = std::mismatch(root.begin(), root.end(), joined.begin(), joined.end());
    FUZZ_CHECK(r == root.end() && p != joined.end(), escaped(rel));
    for (const auto& part : std::filesystem::path(std::string(rel))) FUZZ_CHECK(part != "." && part != "..", escaped(rel));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    check_settings(in);
    check_key(in);
    const auto [line, rest] = fuzz::first_line(in);
    check_relative_path(line);
    check_relative_path(rest);
    return 0;
}
