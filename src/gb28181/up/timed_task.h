// The cascade's timers; each runs at once and then at its period until the process ends.
#pragma once

namespace zeri::gb28181::up::timed_task {

namespace device_regist {
void start();  // every `cascade`/`regist_retry_interval` seconds
}

namespace keep_alive {
void start();  // every `cascade`/`keep_alive_interval` seconds
}

namespace alloc_device_id {
void start();  // every 10 s
}

}  // namespace zeri::gb28181::up::timed_task
