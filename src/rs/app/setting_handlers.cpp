// The twelve setting handlers: each is its section's row handed to the family engine.
#include "rs/app/handlers.h"
#include "rs/app/setting_family.h"

namespace zeri::rs::app {

namespace get_input_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kInput); } }
namespace get_playback_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kPlayback); } }
namespace get_record_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kRecord); } }
namespace get_nvr_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kNvr); } }
namespace get_transcode_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kTranscode); } }
namespace get_snapshot_setting { net::Task<net::Response> get(net::Request& req) { return setting::get(req, setting::kSnapshot); } }

namespace save_input_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kInput); } }
namespace save_playback_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kPlayback); } }
namespace save_record_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kRecord); } }
namespace save_nvr_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kNvr); } }
namespace save_transcode_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kTranscode); } }
namespace save_snapshot_setting { net::Task<net::Response> save(net::Request& req) { return setting::save(req, setting::kSnapshot); } }

}  // namespace zeri::rs::app
