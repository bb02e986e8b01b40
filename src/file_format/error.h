// A reader's failure: the code its callers branch on, and the text that goes to the logs as it is.
#pragma once
#include <string>

namespace zeri::file_format {

struct MediaError {
    enum class Code {
        Missing,      // a box or table that is looked for is not there
        Invalid,      // there, but shorter than it says or at odds with the rest
        NoSyncTable,  // a video track without its table of sync samples
        Unreadable,   // the file could not be read: nothing is known of what it holds
    };
    Code code = Code::Invalid;
    std::string text;
};

}  // namespace zeri::file_format
