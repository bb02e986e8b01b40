// Process entry: the ten-step start-up, then the servers until a signal stops them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/app_conf.h"
#include "common/registry.h"
#include "core/context.h"
#include "core/json.h"
#include "core/memory_share.h"
#include "core/runtime.h"
#include "file_format/cache.h"
#include "core/values.h"
#include "cs/routes.h"
#include "hls/dispatcher.h"
#include "hls/session.h"
#include "logger/log.h"
#include "net/server.h"
#include "net/session_seal.h"
#include "net/tls.h"
#include "engine/event_receiver.h"
#include "startup/media_start.h"
#include "startup/rolling.h"
#include "hls/scan.h"
#include "engine/snapshot.h"
#include "startup/stale_files.h"
#include "startup/startup.h"
#include "rs/nvr/recording.h"
#include "rs/routes.h"
#include "util/check_ip.h"
#include "util/files.h"
#include "ws/admin/user_file.h"
#include "ws/content/roots.h"
#include "ws/content/spool.h"
#include "ws/routes.h"

ZLOG_TARGET("zeri")

namespace {

using namespace zeri;
using namespace zeri::startup;

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Ends the process without running static destructors under threads that still run.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check a sanitized build runs at exit; a leak ends the process here.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

// A start-up failure: the message as the failure says, and exit status 1 so a supervisor
// never mistakes it for a clean stop.
[[noreturn]] void fatal(const startup::Fatal& f) {
    if (f.printed) print(f.message);
    if (f.logged) ZLOG_ERROR("{}", f.message);
    leave(1);
}

// Whoever started us in a terminal sees why we stopped, also where the log has the detail.
[[noreturn]] void fatal_logged(const std::string& message) { fatal({message, true, true}); }

void announce(const std::string& text) {
    print(text);
    ZLOG_INFO("{}", text);
}

void warn_printed(const std::string& text) {
    ZLOG_WARN("{}", text);
    print(text);
}

void set_session_key(const startup::ServerConfig& cfg) {
    if (cfg.session_key_hex) {
        if (auto key = net::session_key_from_hex(*cfg.session_key_hex)) {
            net::set_session_key(*key);
            return;
        }
        ZLOG_WARN("the session key of web server is invalid, a random key is used for this run");
    } else {
        ZLOG_WARN("the session key of web server is missing, a random key is used for this run");
    }
    net::set_session_key(net::random_session_key());
}

// Step 3: every application into its registry; video-on-demand ones get their TS scan. The
// answer: where each application's recordings lie ({record root}/{application}).
std::vector<std::filesystem::path> load_applications() {
    std::vector<std::filesystem::path> recordings;
    for (auto& doc : common::get_app_list()) {
        boost::json::value copy = doc;
        const auto name = core::text_at(copy, {"name"});
        const auto record_root = core::text_at(copy, {"record", "path"});
        if (name && record_root && !record_root->empty())
            recordings.push_back(std::filesystem::path(*record_root) / *name);
        if (common::register_app(std::move(doc)) != common::AppKind::Vod) continue;
        auto storage = core::text_at(copy, {"storage_dir"});
        auto interval = core::number_at(copy, {"ts", "scan_interval"});
        if (!storage || !interval || *interval == 0) continue;
        auto seg = static_cast<std::uint32_t>(core::number_at(copy, {"hls", "segment_duration"}).value_or(10000));
        auto detect = static_cast<std::uint32_t>(core::number_at(copy, {"ts", "max_count_detect_packet"}).value_or(20000));
        auto pace = static_cast<std::uint32_t>(core::number_at(copy, {"ts", "skip_packet_pace"}).value_or(2000));
        hls::scan_ts_file(*storage, *interval, {seg, detect, pace});
    }
    return recordings;
}

std::unique_ptr<net::HttpServer> bind_management(const char* what, const std::string& address, net::AppFactory factory,
                                                 const core::Periods& periods,
                                                 std::optional<net::TlsConfig> tls = std::nullopt) {
    net::ServerSettings settings;
    settings.io_timeout = periods.reply_idle;
    auto server = net::HttpServer::bind(address, std::move(factory), settings, std::move(tls));
    if (!server) {
        auto msg = fmt::format("{} bind {} fail,maybe the address has already in use,exit!", what, address);
        print(msg);
        ZLOG_ERROR("{}", msg);
        leave(1);
    }
    return std::move(*server);
}

// What a test run sets in the variable `name` (ZERI_PERIODS, ZERI_BOUNDS): the product's values
// when it is unset or does not parse.
template <class T>
T read_test_setting(const char* name, std::expected<T, std::string> (*from)(std::string_view, T)) {
    const char* text = std::getenv(name);
    if (!text) return {};
    auto read = from(text, T{});
    if (read) return *read;
    ZLOG_WARN("{} is ignored, {}", name, read.error());
    return {};
}

int run() {
    // Step 1: server settings, then logging.
    // a directory or a read error is "can not read", not "invalid"
    auto server_text = util::read_file_text("conf/server.json");
    if (!server_text) fatal({"can not read server setting, exit!", true, false});
    auto server_doc = json::parse(*server_text);
    if (!server_doc) fatal({"the setting of server is invalid, exit!", true, false});
    logger::init_log(core::text_at(*server_doc, {"log_level"}).value_or("info"));
    zeri::core::install_panic_hook();

    // Step 2: root URLs, bind addresses, lists and console settings.
    auto cfg = startup::derive_server_config(*server_doc, announce);
    if (!cfg) fatal(cfg.error());
    set_session_key(*cfg);
    // Filled in here and in step 5; the servers make their applications when they start serving
    // (step 10), so each of them sees all of it.
    const auto context = std::make_shared<core::Context>(core::Context{
        .engine_root = cfg->engine_root,
        .config_root = cfg->config_root,
        .rest_root = cfg->rest_root,
        .periods = read_test_setting("ZERI_PERIODS", core::periods_from),
        .bounds = read_test_setting("ZERI_BOUNDS", core::bounds_from),
        .cs_ip_white_list = util::prepare_list(cfg->cs_white),
        .rs_ip_white_list = util::prepare_list(cfg->rs_white),
        .rs_ip_black_list = util::prepare_list(cfg->rs_black),
        .web_auth_method = cfg->web_auth,
        .web_tls = cfg->tls,
    });
    // The statistics hold no more than the VOD caches may: a share of the memory fixed now.
    context->statistics_memory = std::make_shared<core::MemoryShare>(
        std::min(context->bounds.statistics_bytes.value_or(SIZE_MAX), file_format::process_media_budget()));
    // Each server's application gets it, and through it every request.
    const auto with_context = [&](net::App (*make)(std::shared_ptr<const core::Context>)) -> net::AppFactory {
        return [make, context] { return make(context); };
    };

    runtime::start_main_threads();

    // Step 3: applications, once the temporary files that a killed run left are gone.
    remove_stale_temp_files();
    const auto recordings = load_applications();
    // the work files of conversions and merges a killed run left, now that their places are known
    for (const auto& dir : recordings) remove_stale_stream_work_files(dir);
    for (const auto& node : ws::content::node_roots()) remove_stale_work_files(node);

    // Step 4: the three management servers, bound now, serving from step 10 on.
    auto config_server = bind_management("config server", cfg->config_bind, with_context(cs::make_app), context->periods);
    auto rest_server = bind_management("rest server", cfg->rest_bind, with_context(rs::make_app), context->periods);
    std::optional<net::TlsConfig> tls;
    if (cfg->tls) {
        tls = net::TlsConfig{cfg->cert_file, cfg->key_file};
        // a console without its listener is no console at all
        if (auto ctx = net::load_tls_context(*tls); !ctx)
            fatal_logged(fmt::format("the ssl setting of web server is invalid : {} , exit!", ctx.error()));
    }
    ws::admin::warn_if_user_file_exposed();
    auto web_server = bind_management("web server", cfg->web_bind, with_context(ws::make_app), context->periods, tls);

    // Step 5: engine settings, the event socket and the video-on-demand server.
    struct stat st{};
    if (::stat("conf/engine.json", &st) != 0)
        fatal_logged(fmt::format("can not find the setting file of engine server, exit! {}", std::strerror(errno)));
    auto engine_text = util::read_file_text("conf/engine.json");
    if (!engine_text) {
        ZLOG_WARN("{}", engine_text.error().text);
        fatal_logged("read setting of engine server faild, exit!");
    }
    auto engine_doc = json::parse(*engine_text);
    if (!engine_doc) fatal_logged("the setting of engine server is invalid, exit!");

    auto port = startup::event_port(*engine_doc);
    auto event_socket = port <= 65535 ? engine::bind_event_socket(static_cast<std::uint16_t>(port))
                                      : std::expected<util::UdpSocket, std::string>(std::unexpected("port out of range"));
    if (!event_socket) fatal_logged(fmt::format("the udp port is alread used : {},exit!", port));

    auto vod = startup::vod_address(*engine_doc, warn_printed);
    announce("vod server attempt bind addr :" + vod.address);
    context->streaming_http_base_url = "http://" + vod.address + "/";
    net::ServerSettings vod_settings;
    vod_settings.keep_alive = std::chrono::seconds(60);
    vod_settings.io_timeout = context->periods.reply_idle;
    auto vod_server = net::HttpServer::bind(vod.address, with_context(hls::make_app), vod_settings);

    // Step 6: periodic maintenance.
    startup::rolling_log_file();
    engine::snapshot_rolling_file();
    rs::nvr::remove_history();
    ws::content::keep_upload_spool();

    // Steps 7 and 8: virtual live channels, then the GB28181 gateway and its cascade.
    start_vlive();
    start_gb28181(context->periods);

    // Step 9: the video-on-demand server.
    std::vector<net::HttpServer*> servers{config_server.get(), rest_server.get(), web_server.get()};
    if (!vod_server) {
        ZLOG_WARN("vod streaming server bind {} fail,maybe the address has already in use or incorrect setting!",
                  vod.address);
    } else {
        hls::remove_vod_timeout_session(context->periods);
        servers.push_back(vod_server->get());
    }

    // Step 10: serve.
    net::SignalWatch signals(servers);
    for (auto* s : servers) s->start();
    engine::run_udp_server(std::move(*event_socket));
    for (auto* s : servers) s->wait();
    return 0;
}

}  // namespace

int main() {
    // A client gone in the middle of a reply must cost that reply only: every write then reports
    // EPIPE (sendfile(2) has no flag to ask for that). A child process would need SIGPIPE back at
    // its default before it runs; none is started.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        status = run();
    } catch (...) {
        zeri::core::report_panic(std::current_exception());
        print("the server meet an unexpected fault, exit!");
    }
    zeri::runtime::stop_main();
    leave(status);
}
