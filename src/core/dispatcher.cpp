#include "core/dispatcher.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <new>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorin::core {

// ---------------------------------------------------------------- rejection texts
//
// The page shows these to the user: "参数 `id` 无效（命令 name）：应为整数，收到的是小数 `3.5`",
// the value found named by its kind and, for a scalar, written out.

namespace {

// The reader prints a floating-point value as its shortest round-trip digits written out
// in plain decimal, never with an exponent, and adds ".0" when no point was written:
// "3.0", "3.5", "100000000000000000000.0", "0.0000001".
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, p);  // e.g. "-1.2345e+02"
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = int(parse_int(sci.substr(epos + 1)).value_or(0));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    int length = int(digits.size());
    int kk = exp + 1;  // position of the decimal point relative to the digits
    std::string out;
    if (kk <= 0) {
        out = "0." + std::string(size_t(-kk), '0') + digits;
    } else if (kk >= length) {
        out = digits + std::string(size_t(kk - length), '0') + ".0";
    } else {
        out = digits.substr(0, size_t(kk)) + "." + digits.substr(size_t(kk));
    }
    return neg ? "-" + out : out;
}

std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("布尔值 `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "整数 `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "整数 `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "小数 `" + float_text(v.get<double>()) + "`";
        case json::value_t::string: return "文本 " + debug_quoted(v.get<std::string>());
        case json::value_t::array: return "列表";
        case json::value_t::object: return "对象";
        default: return "空值";
    }
}

std::string prefix(const CommandSpec& spec, const std::string& key) {
    return "参数 `" + key + "` 无效（命令 " + spec.name + "）：";
}

}  // namespace

std::variant<std::vector<ArgValue>, std::string> extract_args(const CommandSpec& spec, const json& args) {
    std::vector<ArgValue> out;
    out.reserve(spec.args.size());
    for (const auto& a : spec.args) {
        const json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(a.key);
            if (it != args.end()) v = &*it;
        }
        bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptJson;
        if (!v) {
            if (optional) {
                if (a.kind == ArgKind::OptText) out.emplace_back(std::optional<std::string>());
                else out.emplace_back(std::optional<json>());
                continue;
            }
            return prefix(spec, a.key) + "缺少此参数";
        }
        auto wrong = [&](const char* expected) {
            return prefix(spec, a.key) + "应为" + expected + "，收到的是" + unexpected(*v);
        };
        switch (a.kind) {
            case ArgKind::Json: out.emplace_back(*v); break;
            case ArgKind::OptJson:
                if (v->is_null()) out.emplace_back(std::optional<json>());
                else out.emplace_back(std::optional<json>(*v));
                break;
            case ArgKind::Text:
                if (!v->is_string()) return wrong("文本");
                out.emplace_back(v->get<std::string>());
                break;
            case ArgKind::OptText:
                if (v->is_null()) out.emplace_back(std::optional<std::string>());
                else if (!v->is_string()) return wrong("文本");
                else out.emplace_back(std::optional<std::string>(v->get<std::string>()));
                break;
            case ArgKind::Bool:
                if (!v->is_boolean()) return wrong("布尔值");
                out.emplace_back(v->get<bool>());
                break;
            case ArgKind::Int:
                if (v->is_number_unsigned()) {
                    auto u = v->get<std::uint64_t>();
                    if (u > std::uint64_t(INT64_MAX))
                        return prefix(spec, a.key) + "整数 `" + std::to_string(u) + "` 超出范围";
                    out.emplace_back(std::int64_t(u));
                } else if (v->is_number_integer()) {
                    out.emplace_back(v->get<std::int64_t>());
                } else {
                    return wrong("整数");
                }
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------- Reply

std::string unknown_command_text(std::string_view name) { return "未知命令 " + std::string(name) + "，未执行"; }

std::string out_of_memory_text(std::string_view what) { return "内存不足，未能完成" + std::string(what); }

bool Reply::answer(bool resolved, std::string text) {
    bool expected = false;
    if (!done_.compare_exchange_strong(expected, true)) return false;
    if (!sink_) return true;
    try {
        sink_(resolved, std::move(text));
    } catch (const std::bad_alloc&) {
        // The answer was too large for the memory left to hand on: the caller is still
        // answered, in a few bytes, instead of never.
        log_line("app", "an answer could not be handed on: out of memory");
        sink_(false, out_of_memory_text("本次操作"));
    }
    return true;
}
bool Reply::resolve(const json& value) { return answer(true, to_json_text(value)); }
bool Reply::resolve(json&& value) {
    // A large answer is held as text from here on: the tree, often several times the size
    // of its text, must not stay beside it while the front door copies the text out.
    std::string text = to_json_text(value);
    json().swap(value);
    return answer(true, std::move(text));
}
bool Reply::resolve_text(std::string json_text) { return answer(true, std::move(json_text)); }
bool Reply::reject(std::string text) { return answer(false, std::move(text)); }

// ---------------------------------------------------------------- Dispatcher

std::vector<std::string> Dispatcher::registered() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : bodies_) out.push_back(k);
    return out;
}

void Dispatcher::run_body(const Entry& e, const json& args, const ReplyPtr& reply) {
    // The arguments are copied out inside the answer too: running out of memory there
    // still answers the call.
    answer(
        *e.spec,
        [this, &e, &args]() -> Outcome {
            auto extracted = extract_args(*e.spec, args);
            if (auto* err = std::get_if<std::string>(&extracted)) return Outcome::reject(std::move(*err));
            auto& vals = std::get<std::vector<ArgValue>>(extracted);
            return e.body(app_, vals);
        },
        reply);
}

void Dispatcher::answer(const CommandSpec& spec, std::function<Outcome()> work, const ReplyPtr& reply) {
    try {
        Outcome out = work();
        if (auto* later = std::get_if<AnswerLater>(&out.answer)) {
            // The rest is a wait: it runs as a task and answers from there.
            const CommandSpec* s = &spec;
            try {
                app_.spawn([this, s, later = std::move(later->work), reply]() mutable {
                    answer(*s, std::move(later), reply);
                });
            } catch (const std::exception& ex) {
                // No thread for the rest: what the body did stays done; the call is answered.
                log_line("app", "command " + spec.name + " could not go on: " + ex.what());
                reply->reject(could_not_start_text("本次操作（" + spec.name + "）的后续步骤", ex));
            }
        } else if (auto* text = std::get_if<JsonText>(&out.answer)) {
            reply->resolve_text(std::move(text->text));
        } else if (auto* value = std::get_if<json>(&out.answer)) {
            reply->resolve(std::move(*value));
        } else {
            reply->reject(std::move(std::get<Rejection>(out.answer).text));
        }
    } catch (const DbError& ex) {
        // A database refusal reaches the user as a sentence of its own, SQLite's words after it.
        log_line("app", "command " + spec.name + " failed: " + ex.what());
        reply->reject(db_failure_text(ex));
    } catch (const std::bad_alloc&) {
        // What the body held is given back by now; the program goes on answering.
        log_line("app", "command " + spec.name + " failed: out of memory");
        reply->reject(out_of_memory_text("本次操作（" + spec.name + "）"));
    } catch (const std::exception& ex) {
        log_line("app", "command " + spec.name + " failed: " + ex.what());
        reply->reject(ex.what());
    } catch (...) {
        log_line("app", "command " + spec.name + " failed");
        reply->reject("unknown error");
    }
}

bool Dispatcher::dispatch(const std::string& command, const json& args, const ReplyPtr& reply) {
    auto it = bodies_.find(command);
    if (it == bodies_.end()) return false;
    const Entry& e = it->second;
    if (e.spec->mode == Mode::Sync) run_body(e, args, reply);
    else if (e.spec->mode == Mode::Read) queue_read(e, args, reply);
    else spawn_body(e, args, reply);
    return true;
}

void Dispatcher::spawn_body(const Entry& e, json args, const ReplyPtr& reply) {
    // The task takes the whole call and examines the arguments itself.
    try {
        app_.spawn([this, &e, args = std::move(args), reply] { run_body(e, args, reply); });
    } catch (const std::exception& ex) {
        // No thread for the task (out of resources): the call is still answered once.
        log_line("app", "command " + e.spec->name + " could not start: " + ex.what());
        reply->reject(could_not_start_text("本次操作（" + e.spec->name + "）", ex));
    }
}

namespace {
// A read of one dealer and at most a month and the two it is compared with: it takes a
// moment, and the view that asked waits on it.
bool is_short_read(const json& args) {
    const json& customer = member(args, "customer");
    if (!customer.is_string() || customer.get_ref<const std::string&>().empty()) return false;
    const json& periods = member(args, "periods");
    return periods.is_array() && periods.size() <= 3;
}
}  // namespace

void Dispatcher::queue_read(const Entry& e, json args, const ReplyPtr& reply) {
    const bool short_read = is_short_read(args);
    readers_.submit(
        "读取数据（" + e.spec->name + "）", [this, &e, args = std::move(args), reply] { run_body(e, args, reply); },
        [name = e.spec->name, reply](std::string text) {
            log_line("app", "command " + name + ": " + text);
            reply->reject(std::move(text));
        },
        short_read, [reply] { return reply->abandoned(); });
}

void Dispatcher::invoke(std::string command, json args, ReplyPtr reply) {
    if (hold_) {
        auto go = [this, command, args, reply]() mutable { invoke_now(std::move(command), std::move(args), std::move(reply)); };
        if (hold_(command, std::move(go), [reply](std::string text) { reply->reject(std::move(text)); })) return;
    }
    invoke_now(std::move(command), std::move(args), std::move(reply));
}

void Dispatcher::invoke_now(std::string command, json args, ReplyPtr reply) {
    // A read waits for no command: a view's reads run on the readers, beside a long command.
    // The bodies are all registered before a door opens, so looking one up here is safe.
    // Arguments that are no object would read as none, and a read would answer the whole
    // store to a call that asked for something else.
    if (!args.is_object()) {
        reply->reject(kMalformedCallText);
        return;
    }
    if (auto it = bodies_.find(command); it != bodies_.end() && it->second.spec->mode == Mode::Read)
        return queue_read(it->second, std::move(args), reply);
    main_.post([this, command = std::move(command), args = std::move(args), reply = std::move(reply)] {
        if (!dispatch(command, args, reply)) reply->reject(unknown_command_text(command));
    });
}

}  // namespace quorin::core
