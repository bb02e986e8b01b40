// What the REST server's device and broadcast routes read from outside: a request body (plan,
// channel, setting), the configuration server's answers (a refusal, a plan list, a channel list)
// and the device file. The first byte picks the reader, the rest is the input.
#include <algorithm>

#include "core/json.h"
#include "core/message.h"
#include "fuzz.h"
#include "gb28181/common/records.h"
#include "rs/device/file_rows.h"
#include "rs/vlive/checks.h"

using namespace zeri;
namespace vl = zeri::rs::vlive;

namespace {

// Joins the start date and time into one string to compare plans by. Date "2024-05-01" with time
// "08:30" gives "2024-05-0108:30", which sorts before "2024-05-0109:00". A part that is absent or
// not a string adds nothing, and a plan without a start object gives an empty key, which sorts
// first.
std::string start_key(const boost::json::value& plan) {
    std::string key;
    const auto* obj = plan.if_object();
    const auto* start = obj ? obj->if_contains("start") : nullptr;
    const auto* s = start ? start->if_object() : nullptr;
    if (!s) return key;
    if (const auto* d = s->if_contains("date"); d && d->is_string()) key += d->get_string();
    if (const auto* t = s->if_contains("time"); t && t->is_string()) key += t->get_string();
    return key;
}

void check_one_body(vl::Body body, std::string_view in) {
    auto checked = vl::check_body(body, in);
    if (!checked) {
        FUZZ_CHECK(!checked.error().empty());
        return;
    }
    // What passes goes on whole: the same document as the input's.
    FUZZ_CHECK(json::compact(*checked) == json::compact(*json::parse(in)));
    // Only the two plan bodies are held to these fields. A missing field or one of another type
    // makes at() or the as_ call throw, which ends the run as a failure just like a failed check.
    if (body == vl::Body::plan_add || body == vl::Body::plan_edit) {
        const auto& obj = checked->as_object();
        FUZZ_CHECK(obj.at("start_date").as_string().size() == 10);
        FUZZ_CHECK(obj.at("start_time").as_string().size() == 5);
        FUZZ_CHECK(!obj.at("file_name").as_array().empty());
    }
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no reader to pick, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view in = fuzz::as_text(data + 1, size - 1);
    // Remainders 0 to 6 have their own case and 7 falls to the default, so a first byte of 15
    // reads device rows.
    switch (data[0] % 8) {
        case 0: check_one_body(vl::Body::plan_add, in); break;
        case 1: check_one_body(vl::Body::plan_edit, in); break;
        case 2: check_one_body(vl::Body::channel, in); break;
        case 3: check_one_body(vl::Body::setting, in); break;
        case 4: (void)core::read_simple_message(in); break;
        case 5: {
            auto doc = json::parse(in);
            if (!doc || !doc->is_array()) return 0;
            // A copy, so that sorting in place leaves doc as it was for the size comparison.
            auto plans = doc->get_array();
            vl::sort_plans(plans);
            FUZZ_CHECK(plans.size() == doc->get_array().size());
            // Neighbours in order mean the whole list is in order; equal keys may stand side by
            // side.
            for (std::size_t i = 1; i < plans.size(); ++i) FUZZ_CHECK(start_key(plans[i - 1]) <= start_key(plans[i]));
            break;
        }
        case 6: {
            auto doc = json::parse(in);
            if (!doc || !doc->is_array()) return 0;
            auto channels = doc->get_array();
            // Keys of even length count as online, so the input can bring about both answers.
            vl::mark_online(channels, [](std::string_view key) { return key.size() % 2 == 0; });
            FUZZ_CHECK(channels.size() == doc->get_array().size());
            for (const auto& c : channels)
                if (const auto* o = c.if_object()) FUZZ_CHECK(o->at("online_state").is_bool());
            break;
        }
        default: {
            const auto [filter, text] = fuzz::first_line(in);
            // The first space parts the two filter texts: "3402 10.0" gives "3402" and "10.0".
            // Without a space the whole line is the first and the second stays empty.
            const auto cut = filter.find(' ');
            rs::device::DeviceFilter f{std::string(filter.substr(0, cut)),
                                       cut == std::string_view::npos ? std::string() : std::string(filter.substr(cut + 1))};
            for (const auto& row : rs::device::local_device_rows(text, f)) {
                const auto& obj = row.as_object();
                const auto& id = obj.at("device_id").as_string();
                FUZZ_CHECK(id.size() >= 20);
                FUZZ_CHECK(obj.at("device_type").as_string() == gb28181::common::get_device_type_from_id(id));
                const auto* ip = obj.if_contains("external_ip");
                // Each row handed out must pass the same filter again, with an absent or
                // non-string external_ip taken as empty text.
                FUZZ_CHECK(f.keeps(id, ip && ip->is_string() ? std::string_view(ip->get_string()) : std::string_view()));
            }
        }
    }
    return 0;
}
