/*
 * Binds the two engine callbacks, for input push and output playback, to their handlers as POST
 * routes.
 */
#include "cs/server/callback_routes.h"

#include "cs/server/input_push.h"
#include "cs/server/output_playback.h"

namespace zeri::cs::server {

std::vector<net::Route> callback_routes() {
    return {
        {net::POST, "/v1/cs/on_input_push", on_input_push},
        {net::POST, "/v1/cs/on_output_playback", on_output_playback},
    };
}

}  // namespace zeri::cs::server
