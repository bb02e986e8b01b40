// The console's settings of a video-on-demand application, read from and saved into its document.
#pragma once
#include <cstdint>
#include <string>

#include "net/http.h"

namespace zeri::ws::vod {

// Body of the save route; also accepted as an array of the eight values in this order.
struct Setting {
    bool cdn_origin = false;
    std::string storage_dir;
    std::uint32_t segment_duration = 0;
    std::string ip_white_list;
    std::string ip_black_list;
    bool token_protect = false;
    std::string shared_key;
    std::string callback_url;
};

// GET /v1/apps/{app_name}/setting/read: {"code":200,"data":VodAppConf} from the file itself.
net::Task<net::Response> read(net::Request& req);
// POST /v1/apps/{app_name}/setting/save
net::Task<net::Response> save(net::Request& req);

// Puts the application's document as its file now holds it into the registry, in the background
// and in order with the application's other registry updates; the caller does not wait.
void reload_app_conf(std::string app_name);

}  // namespace zeri::ws::vod
