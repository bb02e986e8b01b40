#include "ws/vod/statistic.h"

#include <algorithm>

#include "core/json.h"
#include "util/names.h"
#include "ws/vod/app.h"

ZERI_JSON_DESCRIBE(zeri::ws::vod::FileAudience, file_name, number);
ZERI_JSON_DESCRIBE(zeri::ws::vod::HlsAudience, number, top10);

namespace zeri::ws::vod {

void AudienceCount::add(const common::M3u8Session& session) {
    if (app_name_ && session.app_name != *app_name_) return;
    ++number_;
    // only the path tells files apart: one path under two applications is one entry
    auto [it, fresh] = index_.try_emplace(session.relative_path, files_.size());
    if (fresh)
        files_.push_back({session.relative_path, 1});
    else
        ++files_[it->second].number;
}

HlsAudience AudienceCount::result() && {
    std::stable_sort(files_.begin(), files_.end(),
                     [](const FileAudience& a, const FileAudience& b) { return a.number > b.number; });
    files_.resize(std::min(files_.size(), kTopFiles));
    while (files_.size() < kTopFiles) files_.push_back({"---", 0});
    return {number_, std::move(files_)};
}

namespace {

boost::json::object audience_data(HlsAudience audience) {
    return {{"hls", json::write_record(audience)}};
}

// One walk over the registry under its lock, so the figures are of one instant.
net::Response audience_reply(std::optional<std::string> app_name) {
    AudienceCount count(std::move(app_name));
    common::VOD_SESSION_LIST().for_each([&](const std::string&, const common::M3u8Session& s) { count.add(s); });
    return net::reply_data(audience_data(std::move(count).result()));
}

}  // namespace

net::Task<net::Response> app_statistic(net::Request& req) {
    std::string app_name = app_param(req);
    // a name that fails the check names no application: no sessions, and no walk for it
    if (!util::is_valid_name(app_name)) co_return net::reply_data(audience_data(AudienceCount(app_name).result()));
    co_return audience_reply(std::move(app_name));
}

net::Task<net::Response> server_statistic(net::Request&) { co_return audience_reply(std::nullopt); }

}  // namespace zeri::ws::vod
