// The cascade's timers; each starts at once and runs until the process ends.
#pragma once
#include <chrono>
#include <string>

namespace zeri::gb28181::up::timed_task {

// REGISTER while not registered (every `regist_retry_interval` s) and again at half the granted Expires.
void start_device_regist();
// Keep-alive every `keep_alive_interval` s while registered; too many unanswered ones clear the registration.
void start_keep_alive();
// Numbers new local channels every `period` (10 s).
void start_alloc_device_id(std::chrono::milliseconds period);
// One pass of the numbering, for the timer and the tests.
void number_channels(const std::string& server_id, const std::string& domain_id);

}  // namespace zeri::gb28181::up::timed_task
