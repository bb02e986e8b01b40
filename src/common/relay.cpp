/*
 * Relays a client's request to a peer server as a table row prescribes and turns the peer's answer
 * into the reply. entries() makes one route per row; its handler, run(), goes through exchange(),
 * which builds path, query and body in turn and stops at the first refusal, so a refused request
 * is not sent. send() maps the call onto the HTTP client, and reply() picks the response by the
 * row's kind. pass_list() takes an answer already fetched and passes a long list on while it still
 * arrives. Peers and rows are held by address and must outlive the routes.
 */
#include "common/relay.h"

#include "core/json.h"
#include "core/message.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/read_ahead.h"
#include "net/url.h"
#include "util/printable.h"

ZLOG_TARGET("zeri::relay")

namespace zeri::relay {

namespace {

net::Response bad_request() { return net::reply_message(400, kInvalidRequest); }

// The 200 body reports a failure of its own: a numeric `code` other than 200.
bool reports_failure(const boost::json::value& body) {
    const auto* obj = body.if_object();
    if (!obj) return false;
    // A body that is no object, has no `code`, or has one that is not a number counts as success:
    // {"code":"500"} passes, {"code":500} does not.
    const auto* code = obj->if_contains("code");
    if (!code) return false;
    // The parser stores a number as signed, unsigned or double depending on how it is written and
    // how large it is, so 200.0 arrives as a double and needs its own comparison.
    if (code->is_int64()) return code->get_int64() != 200;
    if (code->is_uint64()) return code->get_uint64() != 200;
    if (code->is_double()) return code->get_double() != 200.0;
    return false;
}

// The query the row sends, after its checks; or the refusal.
std::expected<std::string, net::Response> query_of(const Row& row, const net::Request& req, std::string& path) {
    // A row that names no keys sends the bare path: the client's query is not even parsed, so
    // nothing in it can be refused or passed on.
    if (row.query.empty()) return path;
    const auto pairs = net::parse_query(req.query);
    std::vector<std::optional<std::string>> values;
    // Kept index for index with row.query; the checks and the switch below pair values[i] with
    // row.query[i], so every key must push one entry, absent or not.
    values.reserve(row.query.size());
    for (const auto& key : row.query) {
        std::optional<std::string> value;
        // Runs through all pairs instead of stopping at the first match, since a second one must
        // be refused. Keys the row does not name are ignored, repeated or not.
        for (const auto& [k, v] : pairs) {
            if (k != key.name) continue;
            if (value) return std::unexpected(net::refuse_query(fmt::format("duplicate field `{}`", key.name)));
            value = v;
        }
        // Checked while collecting, so a bad flag is reported before any missing parameter. A flag
        // given with an empty value is refused as well; an absent one is fine.
        if (key.rule == QueryRule::Flag && value && *value != "true" && *value != "false")
            return std::unexpected(
                net::refuse_query(fmt::format("invalid value for `{}`: expected `true` or `false`", key.name)));
        values.push_back(std::move(value));
    }
    // Present but empty counts as given here: only a key that did not come at all is missing. A
    // name that is not a Required key of the row yields no refusal.
    auto missing = [&](std::string_view name) -> std::optional<net::Response> {
        for (std::size_t i = 0; i < row.query.size(); ++i)
            if (row.query[i].name == name && row.query[i].rule == QueryRule::Required && !values[i])
                return net::reply_message(400, fmt::format("the query parameter {} is missing", name));
        return std::nullopt;
    };
    // When several parameters are missing, the order decides which one the client is told about. A
    // row with required_order has only the names in it checked, so that list has to hold all its
    // Required keys.
    if (!row.required_order.empty()) {
        for (auto name : row.required_order)
            if (auto r = missing(name)) return std::unexpected(std::move(*r));
    } else {
        for (const auto& key : row.query)
            if (auto r = missing(key.name)) return std::unexpected(std::move(*r));
    }
    for (std::size_t i = 0; i < row.query.size(); ++i) {
        const auto& key = row.query[i];
        const auto& value = values[i];
        switch (key.rule) {
            case QueryRule::Required:
            // Always sends the key even when the client left it out, with the row's fallback; a
            // Required key that passed the check above has a value of its own.
            case QueryRule::Always: add_query(path, key.name, value ? *value : key.fallback); break;
            case QueryRule::NonEmpty:
                if (value && !value->empty()) add_query(path, key.name, *value);
                break;
            case QueryRule::Flag:
                if (value) add_query(path, key.name, *value);
                break;
            // Local keys had the duplicate check above but stay here: the peer does not get them.
            case QueryRule::Local: break;
        }
    }
    return path;
}

// The body the row sends, after its checks; or the refusal.
std::expected<std::optional<std::string>, net::Response> body_of(const Row& row, const net::Request& req) {
    // None and Fixed return before the client's body is looked at, so whatever it sent cannot
    // cause a refusal. None gives nullopt, which send() turns into an empty body.
    switch (row.body) {
        case Body::None: return std::optional<std::string>();
        case Body::Fixed: return std::optional<std::string>(std::string(row.fixed_body));
        case Body::Checked:
        case Body::Rebuilt: break;
    }
    auto text = net::text_body(req);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = json::parse(*text);
    if (!doc)
        return std::unexpected(row.invalid_body.empty() ? bad_request() : net::reply_message(400, row.invalid_body));
    // The row's rebuild does its own checking, as row.check is not run after it. A Rebuilt row
    // without such a function falls through and is treated like a Checked one.
    if (row.body == Body::Rebuilt && row.rebuild) {
        auto made = row.rebuild(*doc, req);
        if (!made) return std::unexpected(net::reply_message(400, made.error()));
        return std::optional<std::string>(json::compact(*made));
    }
    if (row.check)
        if (auto failed = row.check(*doc)) return std::unexpected(net::reply_message(400, *failed));
    // written again: compact, keys in the order received, every key passed on
    return std::optional<std::string>(json::compact(*doc));
}

net::Task<net::Response> exchange(const Peer& peer, const Row& row, net::Request& req) {
    // Without a path of its own the row reuses its route pattern less the first character:
    // "/a/{id}" becomes "a/{id}". The result is put straight behind the peer's root, which must
    // therefore bring any separator.
    auto path = fill(row.path.empty() ? row.pattern.substr(1) : row.path, req);
    if (!path) co_return std::move(path.error());
    auto with_query = query_of(row, req, *path);
    if (!with_query) co_return std::move(with_query.error());
    // Runs after the path and query checks and before the body is parsed; this order settles which
    // refusal a request with several faults gets.
    if (row.precheck)
        if (auto refused = row.precheck(req)) co_return std::move(*refused);
    auto body = body_of(row, req);
    if (!body) co_return std::move(body.error());

    // Only an Action may use the row's own ok_body, because its reply is made from the status
    // alone. The other kinds parse the body in reply(), so it has to be read whole.
    Call call{
        .method = row.method,
        .url = root_of(peer, *req.context) + *with_query,
        .body = std::move(*body),
        .log_target = row.log_target,
        .ok_body = row.kind == Kind::Action ? row.ok_body : OkBody::Read,
        .connection = row.connection,
    };
    auto answer = co_await send(peer, *req.context, std::move(call));
    co_return reply(peer, row, answer, &req);
}

}  // namespace

// The peer names a member of the context, not a text, so the root is taken from the context given
// on each call. The reference is valid as long as that context.
const std::string& root_of(const Peer& peer, const core::Context& ctx) { return ctx.*peer.root; }

net::Task<Answer> send(const Peer& peer, const core::Context& ctx, Call c) {
    // A connection setting on the call wins over the peer's default.
    const Connection connection = c.connection.value_or(peer.connection);
    net::ClientRequest req{
        .method = c.method,
        .url = std::move(c.url),
        // an empty body still carries the JSON content type, which the peers expect on every verb
        .json_body = c.body ? std::move(c.body) : std::optional<std::string>(std::string()),
        .connection_close = connection == Connection::Close,
        .deadline = ctx.periods.*peer.deadline,
        .peer = peer.name,
        .warn_peer = c.warn_peer,
        .omit_verb = c.send_line == SendLine::WithoutVerb,
        .info_after_send = std::move(c.info_after_send),
        .log_target = c.log_target,
        .skip_ok_body = c.ok_body == OkBody::Skipped,
        .stream_ok_body = c.ok_body == OkBody::Open,
        .caller_left = std::move(c.client_left),
    };
    co_return co_await net::send(std::move(req));
}

std::optional<std::string> segment(const net::Request& req, std::string_view param) {
    // Decoded before the test so that "%2E%2E" is recognised as ".." and refused; otherwise a
    // parameter could climb out of the path the row intends. The value is then encoded anew to
    // stay one segment.
    std::string value = net::percent_decode(req.param(param));
    if (value == "." || value == "..") return std::nullopt;
    return net::encode_segment(value);
}

std::expected<std::string, net::Response> fill(std::string_view tmpl, const net::Request& req) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    while (!tmpl.empty()) {
        // An opening brace with no closing one is no placeholder: the rest of the template is
        // copied as it stands.
        auto open = tmpl.find('{');
        if (open == std::string_view::npos) {
            out += tmpl;
            break;
        }
        auto close = tmpl.find('}', open);
        if (close == std::string_view::npos) {
            out += tmpl;
            break;
        }
        out += tmpl.substr(0, open);
        auto value = segment(req, tmpl.substr(open + 1, close - open - 1));
        if (!value) return std::unexpected(bad_request());
        out += *value;
        // Only the template moves forward, so braces in an inserted value are not expanded. For
        // "a/{id}/b", open is 2 and close is 5, the name is "id", and six characters go, leaving
        // "/b".
        tmpl.remove_prefix(close + 1);
    }
    return out;
}

void add_query(std::string& path, std::string_view key, std::string_view value) {
    // The path itself tells whether a query has begun: "a" with k=1 and then m=2 becomes "a?k=1"
    // and then "a?k=1&m=2". The key is added unencoded, so it must already be fit for a URL.
    path += path.find('?') == std::string::npos ? '?' : '&';
    path += key;
    path += '=';
    path += net::encode_query_value(value);
}

std::expected<std::optional<std::string>, net::Response> query_value(const net::Request& req, std::string_view key) {
    // An absent key stays nullopt, while a key given without text is an empty string; callers can
    // tell the two apart.
    std::optional<std::string> value;
    for (auto& [k, v] : net::parse_query(req.query)) {
        if (k != key) continue;
        if (value) return std::unexpected(net::refuse_query(fmt::format("duplicate field `{}`", key)));
        value = std::move(v);
    }
    return value;
}

// Nullopt means go on, and guarantees that the answer is there with status 200, so callers may
// then use its body. Only exactly 200 is success: a 204 ends as 500. A 404, 409 or 400 keeps its
// status only if a text is set for it.
std::optional<net::Response> refusal(const Answer& answer, const Texts& texts) {
    if (!answer) return net::reply_message(500, kNetworkException);
    const unsigned status = answer->status;
    if (status == 200) return std::nullopt;
    if (status == 404 && !texts.not_found.empty()) return net::reply_message(404, texts.not_found);
    if (status == 409 && !texts.conflict.empty()) return net::reply_message(409, texts.conflict);
    if (status == 400 && !texts.invalid.empty()) return net::reply_message(400, texts.invalid);
    return net::reply_message(500, texts.failed);
}

std::expected<boost::json::value, net::Response> read_json(const Answer& answer, const Texts& texts,
                                                           BodyCode body_code) {
    if (auto r = refusal(answer, texts)) return std::unexpected(std::move(*r));
    auto body = json::parse(answer->body);
    if (!body) return std::unexpected(net::reply_message(500, texts.not_json));
    if (body_code == BodyCode::Checked && reports_failure(*body))
        return std::unexpected(net::reply_message(500, texts.failed));
    return std::move(*body);
}

// Returns a copy, and null when the value is no object or lacks the key, so an absent member looks
// the same as one set to null.
boost::json::value member(const boost::json::value& v, std::string_view key) {
    if (const auto* obj = v.if_object())
        if (const auto* m = obj->if_contains(key)) return *m;
    return nullptr;
}

std::optional<net::Response> peer_words(const Answer& answer) {
    if (!answer || (answer->status != 400 && answer->status != 409)) return std::nullopt;
    // an object with a u16 `code` and a text `message`; anything else is no refusal of the peer's,
    // a body with a key given twice neither (which of its values the peer meant is unknown)
    auto body = json::parse_strict(answer->body);
    // The object test comes first because a record may also be readable from an array, when its
    // description is positional.
    if (!body || !body->is_object()) return std::nullopt;
    auto words = json::read_record<core::SimpleMessage>(*body);
    if (!words) return std::nullopt;
    // Built anew from the two fields, so anything else the peer put in its body does not reach the
    // client.
    boost::json::object out;
    out["code"] = words->code;
    out["message"] = words->message;
    return net::reply_json(answer->status, out);
}

net::Response reply(const Peer& peer, const Row& row, const Answer& answer, const net::Request* req) {
    // Has to come before refusal(), which would replace the peer's own message with the row's
    // text.
    if (row.peer_words == PeerWords::Passed)
        if (auto r = peer_words(answer)) return std::move(*r);
    // Such a row tells the client of the broken body inside a 200 reply, with 500 in `code`.
    if (row.not_json == NotJson::InCode && row.kind != Kind::Action && answer && answer->status == 200 &&
        !json::parse(answer->body))
        return net::reply_json(200, {{"code", 500}, {"message", row.texts.not_json}});
    // The body is not looked at, since exchange() may have had it skipped; a failing `code` in a
    // 200 answer thus goes unnoticed for an Action.
    if (row.kind == Kind::Action) {
        if (auto r = refusal(answer, row.texts)) return std::move(*r);
        return net::reply_message(200, row.texts.ok);
    }
    // Only writes the log line with the parser's reason; the reply to a broken body still comes
    // from read_json() below.
    if (!row.not_json_log.empty() && answer && answer->status == 200)
        if (auto parsed = json::parse(answer->body); !parsed)
            ZLOG_AT(logger::Level::ERROR, row.log_target, "{}{}", row.not_json_log, parsed.error());
    auto body = read_json(answer, row.texts, peer.body_code);
    if (!body) return std::move(body.error());
    switch (row.kind) {
        case Kind::Data: return net::reply_data(member(*body, "data"));
        case Kind::List: return net::reply_list(member(*body, "list"));
        case Kind::Whole: return net::reply_json(200, *body);
        case Kind::Own:
            // A null request or a row without a shape function ends in the 500 below.
            if (row.shape && req) return row.shape(std::move(*body), *req, row.texts);
            break;
        case Kind::Action: break;
    }
    return net::reply_message(500, row.texts.failed);
}

net::Task<net::Response> run(const Peer& peer, const Row& row, net::Request& req) {
    auto reply = co_await exchange(peer, row, req);
    // Set on whatever exchange() returned, so refusals carry the header too.
    if (row.cache == Cache::NoStore) reply.headers.set("Cache-Control", "no-store");
    co_return reply;
}

net::Route entry(const Peer& peer, const Row& row) {
    // The handler captures these pointers, not copies: a row in a container that later reallocates
    // or dies would leave the route dangling.
    const Peer* who = &peer;
    const Row* r = &row;
    return net::Route{row.method, row.pattern,
                      [who, r](net::Request& req) -> net::Task<net::Response> { return run(*who, *r, req); }};
}

std::vector<net::Route> entries(const Peer& peer, std::span<const Row> rows) {
    std::vector<net::Route> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(entry(peer, row));
    return out;
}

namespace {

// A peer's list passed on: what was read while deciding, then the rest as it arrives.
class PassedList final : public net::BodyStream {
public:
    PassedList(std::shared_ptr<net::BodyStream> body, std::unique_ptr<json::CompactStream> printer,
               std::string first, const Peer& peer, std::string_view log_target)
        : body_(std::move(body)),
          printer_(std::move(printer)),
          first_(std::move(first)),
          peer_(peer.name),
          log_target_(log_target) {}

    net::Task<bool> next(std::string& out) override {
        // The first call hands out the text prepared while deciding and reads nothing; the
        // exchange leaves first_ empty, so later calls go on to the body.
        out = std::exchange(first_, std::string());
        std::string piece;
        // An empty `out` with true means the end of the stream, so pieces that print nothing must
        // not be handed on: the loop reads until there is output or the body has ended.
        while (out.empty() && !ended_) {
            if (!co_await body_->next(piece)) co_return false;  // the client logged why
            auto printed = piece.empty() ? printer_->finish(out) : printer_->write(piece, out);
            if (!printed) {
                // the refusal may quote a key of the answer
                ZLOG_AT(logger::Level::WARN, log_target_, "the answer of {} is no JSON, the reply is cut off : {}",
                        peer_, util::printable(printed.error()));
                co_return false;
            }
            if (piece.empty()) {
                // Closes the object that pass_list() opened with {"code":200,"list":. This makes
                // `out` non-empty, so the end is told by the next call, which skips the loop.
                out += '}';
                ended_ = true;
            }
        }
        co_return true;
    }

private:
    std::shared_ptr<net::BodyStream> body_;
    std::unique_ptr<json::CompactStream> printer_;
    std::string first_;
    // A view of the peer's name, which must outlive the stream; the log target below is copied, as
    // the stream lives on after pass_list() has returned.
    std::string_view peer_;
    std::string log_target_;
    bool ended_ = false;
};

}  // namespace

net::Task<net::Response> pass_list(const Peer& peer, Answer answer, const Texts& texts, std::string_view log_target) {
    // One megabyte, 1048576 bytes. A list up to this size is checked whole before any reply is
    // made; a longer one goes out as a 200 that can no longer be taken back, only cut off.
    static constexpr std::size_t kWhole = 1 << 20;
    if (answer && answer->stream) {
        auto body = std::move(answer->stream);
        std::string held;
        std::string piece;
        bool ended = false;
        // The end shows as an empty piece, so a body of exactly kWhole bytes needs one more read,
        // which `<=` allows. One byte more leaves the loop with `ended` false and is streamed.
        while (!ended && held.size() <= kWhole) {
            const bool read = co_await body->next(piece);
            // cut off: as an answer that never came whole (the client logged why)
            if (!read) co_return net::reply_message(500, kNetworkException);
            ended = piece.empty();
            held += piece;
        }
        if (!ended) {
            auto printer = std::make_unique<json::CompactStream>("list");
            std::string first = R"({"code":200,"list":)";
            // The last point where a fault can still become a proper 500: what is held gets
            // printed before the response exists.
            if (!printer->write(held, first))
                co_return net::reply_message(500, printer->repeated_key() ? texts.failed : texts.not_json);
            auto resp = net::reply_text(200, {}, "application/json");
            // read on ahead of a slow client, about as much as was held while deciding
            resp.stream = net::read_ahead(std::make_shared<PassedList>(std::move(body), std::move(printer),
                                                                       std::move(first), peer, log_target),
                                          kWhole);
            co_return resp;
        }
        // Put where an answer read whole has its body, so both take the same path from here.
        answer->body = std::move(held);
    }
    if (auto r = refusal(answer, texts)) co_return std::move(*r);
    // A key given twice leaves unknown which value the peer meant: a failure, as in a long answer.
    auto list = json::parse_strict(answer->body);
    // The second, lenient parse only picks the text: {"list":[],"list":[]} parses there and is
    // reported as failed, while a broken "[1," is reported as no JSON.
    if (!list) co_return net::reply_message(500, json::parse(answer->body) ? texts.failed : texts.not_json);
    co_return net::reply_list(member(*list, "list"));
}

}  // namespace zeri::relay
