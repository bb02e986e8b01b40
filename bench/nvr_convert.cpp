// One TS to MP4 conversion, as the conversion route runs it, for bench/nvr.sh to time:
//   bench_nvr_convert <output.mp4> <segment.ts>...
// Exit status 0 when the task ended done.
#include <cstdio>
#include <string>
#include <vector>

#include "rs/nvr/handlers.h"
#include "rs/nvr/tasks.h"
#include "util/files.h"

int main(int argc, char** argv) {
    using namespace zeri::rs::nvr;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output.mp4> <segment.ts>...\n", argv[0]);
        return 2;
    }
    const std::string output = argv[1], work = output + ".tmp";
    std::vector<std::string> files(argv + 2, argv + argc);
    if (std::FILE* f = std::fopen(work.c_str(), "w")) std::fclose(f);
    boost::json::object record;
    record["task_id"] = "";
    record["state"] = 1u;
    const std::string id = insert_task(std::move(record), "bench");
    process_ts_file(id, files, output, work);
    return find_task(id)->at("state") == 0u ? 0 : 1;
}
