// What is worked out from one version of an application document, kept per thread and reused.
#pragma once
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zeri::common {

// One T per document version. The entries hold their documents, so an address seen here can not
// belong to a newer version. At most `Limit` versions are kept: past that all are dropped.
template <class T, std::size_t Limit>
class PerVersion {
public:
    // The T of this version of `app`'s document; a new one (value-initialised) the first time.
    T& of(const std::shared_ptr<const boost::json::value>& doc, std::string_view app) {
        auto it = by_doc_.find(doc.get());
        if (it != by_doc_.end() && it->second.app == app) return it->second.value;
        if (it != by_doc_.end()) by_doc_.erase(it);
        if (by_doc_.size() >= Limit) by_doc_.clear();
        return by_doc_.emplace(doc.get(), Entry{doc, std::string(app), T{}}).first->second.value;
    }

private:
    struct Entry {
        std::shared_ptr<const boost::json::value> doc;
        std::string app;
        T value;
    };
    std::unordered_map<const boost::json::value*, Entry> by_doc_;
};

}  // namespace zeri::common
