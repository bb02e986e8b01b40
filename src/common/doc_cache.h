// What is worked out from one version of an application document, kept per thread and reused.
#pragma once
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/text_hash.h"

namespace zeri::common {

// One T per document version. The entries hold their documents, so an address seen here can not
// belong to a newer version. An application's older version is dropped when its newer one comes,
// so its memory goes with it; past `Limit` applications all are dropped.
template <class T, std::size_t Limit>
class PerVersion {
public:
    // The T of this version of `app`'s document; a new one (value-initialised) the first time.
    T& of(const std::shared_ptr<const boost::json::value>& doc, std::string_view app) {
        auto it = by_doc_.find(doc.get());
        if (it != by_doc_.end() && it->second.app == app) return it->second.value;
        if (it != by_doc_.end()) forget(it);
        if (auto older = by_app_.find(app); older != by_app_.end()) forget(by_doc_.find(older->second));
        if (by_doc_.size() >= Limit) {
            by_doc_.clear();
            by_app_.clear();
        }
        by_app_.emplace(std::string(app), doc.get());
        return by_doc_.emplace(doc.get(), Entry{doc, std::string(app), T{}}).first->second.value;
    }

private:
    struct Entry {
        std::shared_ptr<const boost::json::value> doc;
        std::string app;
        T value;
    };
    using ByDoc = std::unordered_map<const boost::json::value*, Entry>;

    void forget(typename ByDoc::iterator it) {
        if (it == by_doc_.end()) return;
        if (auto a = by_app_.find(it->second.app); a != by_app_.end() && a->second == it->first) by_app_.erase(a);
        by_doc_.erase(it);
    }

    ByDoc by_doc_;
    std::unordered_map<std::string, const boost::json::value*, util::TextHash, std::equal_to<>> by_app_;
};

}  // namespace zeri::common
