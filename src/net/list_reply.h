// A {"code":200,"list":[...]} reply whose items are made a few at a time on a blocking pool (a
// day's events read from their file): the HTTP worker serves its other connections meanwhile,
// and only one step's items are held at a time, however long the list.
#pragma once
#include <boost/json.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "net/http.h"

namespace zeri::net {

class ListMaking;

// Where a step puts its items.
class ListItems {
public:
    void add(const boost::json::value& item);
    // A record as json::write_record writes it, printed without making the value.
    template <class T>
    void add_record(const T& rec) {
        if (std::exchange(any_, true)) text_ += ',';
        json::write_record_to(text_, rec);
    }
    // Nobody waits for the list any more (its client has gone, its reply is over): a step that
    // reads on for long should ask now and then and stop.
    bool client_gone() const;
    // False while the first step runs with the openings, because head_first judged it short: a
    // step that finds it would read far after all (its file grew since) makes nothing and calls
    // run_later(); it runs again after the head, with the passes through long days.
    bool may_take_long() const { return may_take_long_; }
    void run_later() { later_ = true; }
    // The step read its slice of the opening (a long file's check) and made nothing: the opening
    // goes on in the next step, and fails as an opening does (see reply_list_steps).
    void opening_goes_on() { opening_more_ = true; }

private:
    friend class ListMaking;
    std::string text_;
    bool any_ = false;
    bool may_take_long_ = true;
    bool later_ = false;
    bool opening_more_ = false;
    const ListMaking* making_ = nullptr;
};

// One step: adds the next items (none is fine); true once the last is added, false while more
// follow, nullopt when the list can not be made (the file can not be read on).
using ListStep = std::move_only_function<std::optional<bool>(ListItems&)>;

// Runs `step` until the list is made: the first step, which may open a long file, on the pool of
// event days' passes, the later ones on the reply steps' pool; each step reads a bounded part of
// the file and gives its thread back, and none runs once the client has gone. When the first step
// makes all of it the reply is whole (a stated length, as reply_list's); else the list goes out
// while the steps make it, its head at once. While no piece comes for a second a blank goes out
// instead, which changes no list but tells the client the reply is alive. A step that fails while
// the list is opened (see ListItems::opening_goes_on) answers the empty list when nothing but the
// head has gone out yet, and a later one cuts the reply off. `client_left` tells, from any thread,
// whether the client has gone before the reply is over (none: not known); a list stopped because
// its client left is never answered as a whole one: no reply at all when nothing went out yet,
// else one cut off.
// `head_first`, asked before the first step on the openings' pool (a stat() may stall there, on a
// stalled mount, and hold up no list already under way): true when the opening may take long (a
// large file checked whole), so the head goes out before it and blanks while it runs; false runs
// the first step at once in the same job, behind no long one (see ListItems::may_take_long).
Task<Response> reply_list_steps(ListStep step, std::function<bool()> client_left = {},
                                std::function<bool()> head_first = {});

}  // namespace zeri::net
