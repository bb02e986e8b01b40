/*
 * Sets out the console's content routes in two groups. Requests about the nodes are rows of a
 * table, each with its reply texts, which ws::entries turns into routes. Requests about files get
 * handlers of their own, added after them.
 */
#include "ws/content/routes.h"

#include "ws/content/files.h"
#include "ws/body_checks.h"
#include "ws/relay_rows.h"

namespace zeri::ws::content {

namespace {

// The table has static storage because check_table takes it by reference as a template argument.
// Type::Text lets an empty string pass, so only a missing member or one of another type is refused
// here.
constexpr Need kNodeNeeds[] = {
    {"", "node_name", Type::Text, "invalid request, the node_name is missing!"},
    {"", "root_path", Type::Text, "invalid request, the root_path is missing!"},
};

const Route kNodeRows[] = {
    {.pattern = "/v1/content/nodes",
     .kind = Kind::List,
     .texts = {.not_json = "get content node list failed", .failed = "get content node list failed,internal error"},
     .log_target = "zeri::ws::content::list"},
    {.method = net::POST,
     .pattern = "/v1/content/node",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add content node success", .failed = "add content node failed,internal error",
               .conflict = "duplicated content node name"},
     .log_target = "zeri::ws::content::add",
     .body = Body::Checked,
     .check = ws::check_table<kNodeNeeds>},
    {.method = net::DELETE,
     .pattern = "/v1/content/nodes/{node_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete content node success", .failed = "delete content node failed,internal error",
               .not_found = "the content node referred is not exist"},
     .log_target = "zeri::ws::content::delete"},
};

// The upload's form is 50 MiB at most, with room for the multipart framing around it; it
// streams to the spool instead of being held in memory.
constexpr std::size_t kUploadMaxBody = 52'428'800 + 64 * 1024;

}  // namespace

std::vector<net::Route> routes() {
    // The order of the result is the table's rows first, then the file handlers.
    auto out = ws::entries(kNodeRows);
    out.push_back({net::GET, "/v1/content/files/{page}", list});
    out.push_back({net::POST, "/v1/content/dir", add_dir});
    out.push_back({net::DELETE, "/v1/content/file", delete_file});
    // Of the routes added here, only this one brings its own size limit, 52,494,336 bytes, and a
    // sink that takes the body in pieces; the others leave both at their defaults.
    out.push_back({net::POST, "/v1/content/file/upload", upload_chunk, kUploadMaxBody, upload_sink});
    out.push_back({net::POST, "/v1/content/file/merge", merge});
    return out;
}

}  // namespace zeri::ws::content
