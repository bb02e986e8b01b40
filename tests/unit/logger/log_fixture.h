// Shared by the logger and runtime tests: a temporary log directory, file reading and a pinned TZ.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/log.h"
#include "support/scoped_tz.h"

namespace zeri::logger::testing {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fresh directory per test; the logger is process-wide, so each test drops it again when done.
class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zeri-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        shutdown_log();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path logs() const { return root_ / "logs"; }
    std::string file(const char* name) const { return read_file(logs() / name); }
    std::string access() const { return file("zeri-access.log"); }
    std::string error() const { return file("zeri-error.log"); }

    std::filesystem::path root_;
};

}  // namespace zeri::logger::testing
