/*
 * Passes media from a receiver to a sender through two bounded queues and a session that adds the
 * codec data and a wake-up. Each receiver call stores its data first and then runs changed(),
 * which raises a counter and wakes the coroutines suspended in wait_change. A sender reads the
 * counter, then looks at the queues and descriptions, and if there is nothing to do waits with the
 * counter value it read. Each queue has its own mutex; the session's guards the parameter sets,
 * the descriptions, the counter and the list of waiters.
 */
#include "media/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/log.h"

ZLOG_TARGET("zeri::media::avstore");

namespace zeri::media {

namespace asio = boost::asio;

namespace {

// The low five bits of the first byte are the H.264 unit type, so the data has to begin at the
// unit header, not at a start code. The types used below are 5, an IDR slice, and 7, an SPS. An
// empty unit counts as 0, which matches neither.
std::uint8_t nal_type(const NaluPacket& unit) { return unit.data.empty() ? 0 : unit.data[0] & 0x1F; }

}  // namespace

bool is_gb_id(std::string_view id) {
    if (id.size() != 20) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_session_key(std::string_view key) {
    // 41 is 20 digits, the underscore and 20 digits. The length is tested first, which keeps
    // key[20] and both substr calls in range.
    return key.size() == 41 && key[20] == '_' && is_gb_id(key.substr(0, 20)) && is_gb_id(key.substr(21));
}

// Joins the two as they are; whether they are proper identifiers is for is_session_key to tell.
std::string session_key(std::string_view device_id, std::string_view channel_id) {
    std::string key;
    key.reserve(device_id.size() + 1 + channel_id.size());
    key.append(device_id).append("_").append(channel_id);
    return key;
}

// Searches backwards for the last IDR slice, then on backwards for the nearest SPS. For unit types
// 7 8 5 1 7 8 5 1 the slice is at 6 and the SPS at 4, so four entries go. For 7 8 5 5 the SPS is
// at 0 and nothing is cut.
std::size_t first_turn_cut(const std::vector<NaluPacket>& units) {
    if (units.size() < 2) return 0;
    std::size_t idr = units.size();
    for (std::size_t i = units.size(); i-- > 0;)
        if (nal_type(units[i]) == 5) {
            idr = i;
            break;
        }
    if (idr == units.size() || idr == 0) return 0;
    for (std::size_t i = idr; i-- > 0;)
        if (nal_type(units[i]) == 7) return i;
    return 0;
}

void NaluQueue::append(std::vector<NaluPacket> units) {
    std::size_t incoming = 0;
    // Summed before the lock is taken, to hold it for less time.
    for (const auto& u : units) incoming += u.data.size();
    std::lock_guard lock(mu_);
    appended_ += units.size();
    // With 4096 units allowed and 4090 queued, a pack of 10 makes 4100 and empties the queue. The
    // pack itself is not lost yet: the search below may find an IDR slice in it to resume from.
    // While a key frame is awaited the queue is already empty, so this test is skipped.
    if (!await_key_ && (units_.size() + units.size() > limits_.max_units || bytes_ + incoming > limits_.max_bytes)) {
        ZLOG_WARN("media queue of {} is full, {} nalu dropped, wait for the next key frame", key_, units_.size());
        units_.clear();
        bytes_ = 0;
        await_key_ = true;
    }
    std::size_t from = 0;
    if (await_key_) {
        std::size_t idr = units.size();
        for (std::size_t i = 0; i < units.size(); ++i)
            if (nal_type(units[i]) == 5) {
                idr = i;
                break;
            }
        // No IDR slice in this pack: it is dropped whole and the wait goes on.
        if (idr == units.size()) return;
        from = idr;
        // Starts from the nearest SPS in front of the slice, so that the parameter sets between
        // them are kept. With none in the pack, it starts at the slice itself.
        for (std::size_t i = idr; i-- > 0;)
            if (nal_type(units[i]) == 7) {
                from = i;
                break;
            }
    }
    std::size_t kept_bytes = 0;
    // Counted again from `from` on, since a pack too big as a whole may fit once its front is cut
    // off.
    for (std::size_t i = from; i < units.size(); ++i) kept_bytes += units[i].data.size();
    // A pack that alone overflows the queue is no picture worth waiting for.
    if (units_.size() + units.size() - from > limits_.max_units || bytes_ + kept_bytes > limits_.max_bytes) {
        if (!await_key_) ZLOG_WARN("media queue of {} is full, {} nalu dropped, wait for the next key frame", key_, units_.size());
        units_.clear();
        bytes_ = 0;
        await_key_ = true;
        return;
    }
    // Cleared once the units are known to fit; the earlier returns leave the wait in force.
    await_key_ = false;
    for (std::size_t i = from; i < units.size(); ++i) {
        // The size is read before the move, which may leave the unit's data empty.
        bytes_ += units[i].data.size();
        units_.push_back(std::move(units[i]));
    }
}

// Swaps the whole vector out when nothing is cut, so the lock is held briefly; otherwise moves the
// tail out and discards the front. A wait for a key frame is not ended by this, and the appended
// count stays.
std::vector<NaluPacket> NaluQueue::take_all(bool first_turn, std::size_t* dropped) {
    std::vector<NaluPacket> out;
    std::lock_guard lock(mu_);
    const std::size_t cut = first_turn ? first_turn_cut(units_) : 0;
    if (dropped) *dropped = cut;
    if (cut == 0) {
        out.swap(units_);
    } else {
        out.assign(std::make_move_iterator(units_.begin() + static_cast<std::ptrdiff_t>(cut)),
                   std::make_move_iterator(units_.end()));
        units_.clear();
    }
    bytes_ = 0;
    return out;
}

std::size_t NaluQueue::size() const {
    std::lock_guard lock(mu_);
    return units_.size();
}

std::uint64_t NaluQueue::appended() const {
    std::lock_guard lock(mu_);
    return appended_;
}

void AudioQueue::append(std::vector<AudioFramePacket> frames) {
    std::lock_guard lock(mu_);
    appended_ += frames.size();
    // Entries before head_ were already taken. They are erased once they make up at least half of
    // the vector: with head_ at 6 of 10, four frames move down. Erasing on each take would move
    // the rest every time.
    if (head_ > 0 && head_ * 2 >= frames_.size()) {
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // A batch that alone overflows the queue keeps its newest frames.
    const std::size_t over = frames.size() > limits_.max_units ? frames.size() - limits_.max_units : 0;
    // A batch larger than the limit always lands here, so the frames it keeps go into an empty
    // vector. With a limit of 4096, a batch of 5000 loses its first 904.
    if (frames_.size() - head_ + frames.size() > limits_.max_units) {
        ZLOG_WARN("audio queue of {} is full, {} frames dropped", key_, frames_.size() - head_ + over);
        frames_.clear();
        head_ = 0;
    }
    for (std::size_t i = over; i < frames.size(); ++i) frames_.push_back(std::move(frames[i]));
}

std::optional<AudioFramePacket> AudioQueue::take_one() {
    std::lock_guard lock(mu_);
    if (head_ == frames_.size()) return std::nullopt;
    // The slot stays behind, moved from, until the vector is cleared or compacted, so indexes
    // below head_ must not be read.
    AudioFramePacket f = std::move(frames_[head_++]);
    if (head_ == frames_.size()) {
        frames_.clear();
        head_ = 0;
    }
    return f;
}

std::size_t AudioQueue::size() const {
    std::lock_guard lock(mu_);
    return frames_.size() - head_;
}

std::uint64_t AudioQueue::appended() const {
    std::lock_guard lock(mu_);
    return appended_;
}

// The timers of the coroutines waiting for a change, each with the executor it waits on.
struct MediaSession::Waiters {
    struct Entry {
        std::uint64_t id;
        asio::any_io_executor on;
        // Weak, because the waiting coroutine owns the timer: an entry must not keep it alive
        // after the wait is over.
        std::weak_ptr<asio::steady_timer> timer;
    };
    std::uint64_t next_id = 0;
    std::vector<Entry> entries;
};

// key_ is declared before the queues and so is built first; they copy the member, as the parameter
// has been moved from by then.
MediaSession::MediaSession(std::string key, QueueLimits limits)
    : key_(std::move(key)), video_(key_, limits), audio_(key_, limits), waiters_(std::make_unique<Waiters>()) {}

// Defined here, where Waiters is complete: the unique_ptr needs that to delete it.
MediaSession::~MediaSession() = default;

void MediaSession::changed() {
    std::vector<Waiters::Entry> woken;
    {
        // The counter and the list change under one lock, so a waiter either sees the new count or
        // is in the list taken here. Swapping the list out also means an entry is woken once; a
        // coroutine that waits again registers anew.
        std::lock_guard lock(mu_);
        ++changes_;
        woken.swap(waiters_->entries);
    }
    // A timer is touched only on its waiter's executor, never from the receiver's thread.
    for (auto& w : woken)
        asio::post(w.on, [timer = std::move(w.timer)] {
            // Finds no timer when the coroutine has already gone on and released it.
            if (auto t = timer.lock()) t->cancel();
        });
}

void MediaSession::append_video(std::vector<NaluPacket> units) {
    // The units are queued before the counter rises, so whoever sees the new count also finds
    // them.
    video_.append(std::move(units));
    changed();
}

void MediaSession::append_audio(std::vector<AudioFramePacket> frames) {
    audio_.append(std::move(frames));
    changed();
}

void MediaSession::set_sps(std::vector<std::uint8_t> unit) {
    {
        std::lock_guard lock(mu_);
        // Builds a new object instead of writing into the old one, which a sender may still be
        // reading.
        sps_ = std::make_shared<ParameterSet>(std::move(unit));
    }
    changed();
}

void MediaSession::set_pps(std::vector<std::uint8_t> unit) {
    {
        std::lock_guard lock(mu_);
        pps_ = std::make_shared<ParameterSet>(std::move(unit));
    }
    changed();
}

void MediaSession::set_video_info(VideoInfo info) {
    {
        std::lock_guard lock(mu_);
        video_info_ = std::move(info);
    }
    changed();
}

void MediaSession::set_audio_info(AudioInfo info) {
    {
        std::lock_guard lock(mu_);
        audio_info_ = std::move(info);
    }
    changed();
}

void MediaSession::update_video_info(const std::function<void(VideoInfo&)>& change) {
    {
        std::lock_guard lock(mu_);
        if (!video_info_) return;
        // Runs with mu_ held, so `change` must not call session methods that lock it: the mutex is
        // not recursive. With no description there is neither a change nor a wake-up.
        change(*video_info_);
    }
    changed();
}

void MediaSession::update_audio_info(const std::function<void(AudioInfo&)>& change) {
    {
        std::lock_guard lock(mu_);
        if (!audio_info_) audio_info_.emplace();
        change(*audio_info_);
    }
    changed();
}

void MediaSession::end() {
    {
        std::lock_guard lock(mu_);
        // A second call does nothing and wakes nobody.
        if (ended_) return;
        ended_ = true;
    }
    changed();
}

// Null until a set has been stored. The pointer is copied under the lock, and the bytes can then
// be read without it.
std::shared_ptr<ParameterSet> MediaSession::sps() const {
    std::lock_guard lock(mu_);
    return sps_;
}

std::shared_ptr<ParameterSet> MediaSession::pps() const {
    std::lock_guard lock(mu_);
    return pps_;
}

std::optional<VideoInfo> MediaSession::video_info() const {
    std::lock_guard lock(mu_);
    return video_info_;
}

std::optional<AudioInfo> MediaSession::audio_info() const {
    std::lock_guard lock(mu_);
    return audio_info_;
}

bool MediaSession::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

// To be read before looking at the queues and descriptions. Read afterwards, it could already
// count a change the caller did not see, and the wait would sleep through it.
std::uint64_t MediaSession::changes() const {
    std::lock_guard lock(mu_);
    return changes_;
}

// Returns nothing about why it ended, so the caller has to look at the session again. The session
// must outlive the wait, as the coroutine keeps a plain pointer to it.
asio::awaitable<void> MediaSession::wait_change(std::uint64_t seen, std::chrono::milliseconds at_most) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, at_most);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        // Tested under the same lock that adds the entry, so no change can slip in between. The
        // lock is released before the suspension below.
        if (changes_ != seen || ended_) co_return;
        id = waiters_->next_id++;
        waiters_->entries.push_back({id, ex, timer});
    }
    // However this frame ends (woken, timed out, destroyed with its runtime), its entry goes: a
    // later change must not post to an executor that may be gone.
    struct Leave {
        MediaSession* self;
        std::uint64_t id;
        // After a wake-up changed() has already taken the entry and nothing is erased. After a
        // timeout this removes it. The destructor locks mu_, so the frame must not be destroyed by
        // code that holds it.
        ~Leave() {
            std::lock_guard lock(self->mu_);
            std::erase_if(self->waiters_->entries, [&](const Waiters::Entry& e) { return e.id == id; });
        }
    } leave{this, id};
    // The cancelled wait comes back as an error code in the tuple instead of an exception, and is
    // ignored. A cancel posted between registering and this line still works: the executor runs
    // one handler at a time, so it runs after the coroutine has suspended here.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zeri::media
