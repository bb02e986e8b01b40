/*
 * Fills in the save and read descriptions for the GB28181 settings, so that the handlers sharing
 * gb28181.json differ only in the parts they pass in.
 */
#include "cs/server/gb28181.h"

namespace zeri::cs::server {

// `rows` and `log_target` are views: what they point to must outlive the returned spec.
SaveSpec gb28181_save_spec(std::string_view log_target, std::span<const Row> rows) {
    return SaveSpec{
        .file = "gb28181.json",
        .log_target = log_target,
        .rows = rows,
        .when_missing = WhenMissing::Refuse,
        .missing_reply = "save setting of GB28181 fail",
        .read_failed_log = "meet error when try to read gb28181 config file : ",
        .parse_failed_log = "meet error when parse gb28181 config file : ",
        .write_failed = "save GB28181 setting fail,internal error",
        .replace_failed = {},
        .saved = "success to save GB28181 setting!",
    };
}

// `answer` is a plain function pointer, so it cannot carry state; each read handler passes its own
// section function.
ReadSpec gb28181_read_spec(std::string_view log_target, boost::json::value (*answer)(const boost::json::value&)) {
    return ReadSpec{
        .file = "gb28181.json",
        .log_target = log_target,
        .missing_reply = "get setting of GB28181 fail",
        .missing_warning = {},
        .read_failed_log = {},
        .parse_failed_log = "meet error when parse gb28181 info config file : ",
        .answer = answer,
    };
}

}  // namespace zeri::cs::server
