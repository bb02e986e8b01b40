#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/app_conf.h"
#include "core/json.h"
#include "core/values.h"
#include "cs/app/records.h"
#include "net/extract.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zeri::cs::app {

namespace {

// One item per directory below conf/ whose document is of `type`; whatever cannot be read is left out.
std::vector<AppNameCreated> scan_apps(const std::string& type) {
    std::vector<AppNameCreated> items;
    std::error_code ec;
    fs::directory_iterator it(zeri::common::conf_dir(), ec), end;
    if (ec) return items;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!fs::is_directory(it->path(), dec)) continue;
        std::string name = it->path().filename().string();
        // an application being made or removed under a temporary name is not listed
        if (!util::is_valid_utf8(name) || json::temp_name_owner(name)) continue;
        auto doc = json::read_document(it->path() / "application.json");
        if (!doc) continue;
        auto app_type = zeri::core::text_at(*doc, {"app_type"});
        auto source_type = zeri::core::text_at(*doc, {"source_type"});
        if (app_type != type || !source_type) continue;
        items.push_back({std::move(name), type, std::move(*source_type),
                         zeri::core::text_at(*doc, {"created"}).value_or("")});
    }
    return items;
}

}  // namespace

net::Task<net::Response> get_app_list(net::Request& req) {
    auto query = net::query_record<TypeQuery>(req);
    if (!query) co_return std::move(query.error());
    std::string type = query->type.value_or("live");
    if (type != "live" && type != "vod") co_return net::reply_message(404, "the app type is not supported");

    ListMessage reply{.list = scan_apps(type)};
    // stamps compare byte for byte in time order; equal stamps keep the listing's order
    std::ranges::stable_sort(reply.list, {}, &AppNameCreated::created);
    co_return net::reply_json(200, json::write_record(reply));
}

}  // namespace zeri::cs::app
