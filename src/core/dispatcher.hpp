// The command layer: the table of the 82 commands, argument extraction with the page's
// rejection texts, and the dispatcher that runs synchronous bodies on the main executor
// and asynchronous ones and reads on the async runtime, answering every call exactly once.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "core/readers.hpp"
#include "core/runtime.hpp"
#include "core/shell.hpp"

namespace quorin::core {

// ---------------------------------------------------------------- the command table

enum class ArgKind { Json, Text, OptText, OptJson, Bool, Int };
// Sync: on the main executor, one at a time in arrival order. Async: a task of its own,
// started from the main executor in that order. Read: a command that only reads, and may
// read much (a view's months of rows): run by the readers (readers.hpp) in the order the
// reads arrive, queued behind no other command and holding none; its body reads on its
// reader's connection (read_db), so it sees every write answered before it was asked.
enum class Mode { Sync, Async, Read };

struct ArgSpec {
    std::string key;
    ArgKind kind;
};

struct CommandSpec {
    std::string name;
    Mode mode;
    std::vector<ArgSpec> args;  // page arguments, in extraction order
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command_spec(std::string_view name);

// ---------------------------------------------------------------- arguments

using ArgValue = std::variant<json, std::string, std::optional<std::string>, std::optional<json>, bool, std::int64_t>;

// Extracts the declared page arguments in order; on the first failure returns the
// rejection text ("invalid args `key` for command `name`: ...").
std::variant<std::vector<ArgValue>, std::string> extract_args(const CommandSpec& spec, const json& args);

// ---------------------------------------------------------------- answers

// A call that is not {"cmd": name, "args": object}, as both front doors refuse it.
inline constexpr const char* kMalformedCallText = "请求格式错误：应为 {\"cmd\": 命令名, \"args\": 对象}，未执行";
// A call of a name no body is registered under.
std::string unknown_command_text(std::string_view name);

// What the user reads when the memory ran out before `what` was done:
// "内存不足，未能完成" + what. The program goes on; only that call failed.
std::string out_of_memory_text(std::string_view what);

// The one-shot answer of a call: resolved with JSON text or rejected with a plain text.
// Only the first answer counts; later ones are ignored (and reported by answer()).
class Reply {
public:
    using Sink = std::function<void(bool resolved, std::string text)>;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    bool resolve(const json& value);
    // The same, letting go of the value once it is text, before the answer is handed on.
    bool resolve(json&& value);
    bool resolve_text(std::string json_text);  // text that is JSON already
    bool reject(std::string text);
    bool answered() const { return done_.load(); }
    // Said by a front door when the asker has gone (its connection closed): a read not yet
    // begun is then dropped, not run for nobody.
    void abandon() { gone_.store(true); }
    bool abandoned() const { return gone_.load(); }

private:
    bool answer(bool resolved, std::string text);
    Sink sink_;
    std::atomic<bool> done_{false};
    std::atomic<bool> gone_{false};
};
using ReplyPtr = std::shared_ptr<Reply>;

// What a body answers when it may also reject the call (the four crawl commands), or
// when a synchronous body must wait for something outside the program: exactly one of a
// value, JSON text written by the body, a rejection, or work that answers later.
struct Outcome;
struct Rejection {
    std::string text;
};
// A synchronous body that would wait for something the main executor must not wait on (a
// launcher's exit status, the rewrite of the workbook copy for up to half a second) hands
// that wait over: the call is answered by `work`, run as a task, so the main executor goes
// on with the next command at once.
struct AnswerLater {
    std::function<Outcome()> work;
};
struct Outcome {
    std::variant<json, JsonText, Rejection, AnswerLater> answer;
    Outcome(json v) : answer(std::in_place_type<json>, std::move(v)) {}  // NOLINT: a JSON value resolves the call
    Outcome(JsonText t) : answer(std::in_place_type<JsonText>, std::move(t)) {}  // NOLINT: so does JSON text
    static Outcome reject(std::string text) { return Outcome(Rejection{std::move(text)}); }
    static Outcome answer_later(std::function<Outcome()> work) { return Outcome(AnswerLater{std::move(work)}); }
    // The value it resolves with, or nullptr.
    const json* value() const { return std::get_if<json>(&answer); }
    // The rejection's text, or nullptr.
    const std::string* rejection() const {
        auto* r = std::get_if<Rejection>(&answer);
        return r ? &r->text : nullptr;
    }

private:
    explicit Outcome(Rejection r) : answer(std::in_place_type<Rejection>, std::move(r)) {}
    explicit Outcome(AnswerLater l) : answer(std::in_place_type<AnswerLater>, std::move(l)) {}
};

// ---------------------------------------------------------------- the application handle

class App {
public:
    App(Db& db, Shell& shell, AsyncRuntime& runtime) : db_(db), shell_(&shell), runtime_(runtime) {}
    Db& db() const { return db_; }
    Shell& shell() const { return *shell_; }
    AsyncRuntime& runtime() const { return runtime_; }
    void emit(const std::string& event, const json& payload) const { shell_->emit(event, payload); }
    void spawn(std::function<void()> task) const { runtime_.spawn(std::move(task)); }
    void set_shell(Shell& shell) { shell_ = &shell; }

private:
    Db& db_;
    Shell* shell_;
    AsyncRuntime& runtime_;
};

// Everything a subsystem may need when it registers its commands: the handle, plus
// services other subsystems provide, looked up by type (platform layers, clocks, ...).
class Services {
public:
    explicit Services(App& app) : app_(app) {}
    App& app() const { return app_; }
    Db& db() const { return app_.db(); }

    template <typename T>
    void provide(T& service) { items_[std::type_index(typeid(T))] = &service; }
    template <typename T>
    T* find() const {
        auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : static_cast<T*>(it->second);
    }
    template <typename T>
    T& need() const {
        if (auto* p = find<T>()) return *p;
        throw std::logic_error(std::string("service not provided: ") + typeid(T).name());
    }

private:
    App& app_;
    std::map<std::type_index, void*> items_;
};

// ---------------------------------------------------------------- the dispatcher

class Dispatcher {
public:
    using Body = std::function<Outcome(App&, std::vector<ArgValue>&)>;

    Dispatcher(App& app, Executor& main) : app_(app), main_(main), readers_(app.db()) {}

    // Registers a body. Its parameters are, in order, any of App& and Db& (supplied by the
    // command layer), then one parameter per page argument of the table, typed by kind:
    // json (JSON value), std::string (text), std::optional<std::string> (optional text),
    // std::optional<json> (optional JSON value), bool, std::int64_t. Returns json, JsonText
    // or Outcome. Throws std::logic_error when the name, the mode or the types disagree with
    // the command table.
    template <typename F>
    void sync(std::string_view name, F&& body) { add(name, Mode::Sync, std::forward<F>(body)); }
    template <typename F>
    void async(std::string_view name, F&& body) { add(name, Mode::Async, std::forward<F>(body)); }
    template <typename F>
    void read(std::string_view name, F&& body) { add(name, Mode::Read, std::forward<F>(body)); }

    bool has(std::string_view name) const { return bodies_.count(std::string(name)) != 0; }
    std::vector<std::string> registered() const;

    // Runs on the main executor. Returns false, leaving the reply unanswered, when no body
    // is registered under exactly this name.
    bool dispatch(const std::string& command, const json& args, const ReplyPtr& reply);

    // For front doors: posts the call to the main executor, or starts a read's task at
    // once; an unknown name is rejected with unknown_command_text, `args` that is no
    // object with kMalformedCallText.
    void invoke(std::string command, json args, ReplyPtr reply);

    // Set before a door opens: asked about each call the door hands over; answering true, it
    // keeps the call to run (`go`) or refuse later, while the store is being prepared.
    using Hold = std::function<bool(const std::string& command, std::function<void()> go,
                                    std::function<void(std::string)> refuse)>;
    void hold_while_preparing(Hold hold) { hold_ = std::move(hold); }

    App& app() const { return app_; }
    ReaderPool& readers() { return readers_; }
    // At a stop, before the database's last connection checkpoints (see ReaderPool::stop).
    void stop_reads() { readers_.stop(); }

private:
    struct Entry {
        const CommandSpec* spec;
        Body body;
    };
    void run_body(const Entry& e, const json& args, const ReplyPtr& reply);
    void spawn_body(const Entry& e, json args, const ReplyPtr& reply);
    void queue_read(const Entry& e, json args, const ReplyPtr& reply);
    void answer(const CommandSpec& spec, std::function<Outcome()> work, const ReplyPtr& reply);
    void invoke_now(std::string command, json args, ReplyPtr reply);

    template <typename F>
    void add(std::string_view name, Mode mode, F&& body);

    App& app_;
    Executor& main_;
    std::map<std::string, Entry, std::less<>> bodies_;
    Hold hold_;
    ReaderPool readers_;  // last: its readers stop before the bodies they run go
};

// ---------------------------------------------------------------- binding, implementation

namespace detail {

template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> { using ret = R; using args = std::tuple<A...>; };
template <typename R, typename... A>
struct fn_traits<R(A...)> { using ret = R; using args = std::tuple<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> { using ret = R; using args = std::tuple<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> { using ret = R; using args = std::tuple<A...>; };

template <typename P>
using bare = std::remove_cvref_t<P>;

template <typename P>
constexpr bool is_injected = std::is_same_v<bare<P>, App> || std::is_same_v<bare<P>, Db>;

template <typename P>
constexpr int kind_index() {
    using B = bare<P>;
    if constexpr (std::is_same_v<B, json>) return int(ArgKind::Json);
    else if constexpr (std::is_same_v<B, std::string>) return int(ArgKind::Text);
    else if constexpr (std::is_same_v<B, std::optional<std::string>>) return int(ArgKind::OptText);
    else if constexpr (std::is_same_v<B, std::optional<json>>) return int(ArgKind::OptJson);
    else if constexpr (std::is_same_v<B, bool>) return int(ArgKind::Bool);
    else if constexpr (std::is_same_v<B, std::int64_t>) return int(ArgKind::Int);
    else return -1;
}

template <typename Tuple, std::size_t... I>
std::vector<int> page_kinds(std::index_sequence<I...>) {
    std::vector<int> out;
    (([&] {
         using P = std::tuple_element_t<I, Tuple>;
         if constexpr (!is_injected<P>) out.push_back(kind_index<P>());
     }()),
     ...);
    return out;
}

template <typename P>
using stored = std::conditional_t<is_injected<P>, bare<P>&, bare<P>>;

template <typename P>
stored<P> fetch(App& app, std::vector<ArgValue>& vals, std::size_t& next) {
    using B = bare<P>;
    if constexpr (std::is_same_v<B, App>) return app;
    else if constexpr (std::is_same_v<B, Db>) return app.db();
    else return std::move(std::get<B>(vals[next++]));
}

template <typename F, typename Tuple, std::size_t... I>
Outcome call(F& f, App& app, std::vector<ArgValue>& vals, std::index_sequence<I...>) {
    std::size_t next = 0;
    // A braced list evaluates its elements left to right, so page arguments are taken in order.
    std::tuple<stored<std::tuple_element_t<I, Tuple>>...> args{fetch<std::tuple_element_t<I, Tuple>>(app, vals, next)...};
    (void)next;
    return Outcome(std::apply(f, std::move(args)));
}

}  // namespace detail

template <typename F>
void Dispatcher::add(std::string_view name, Mode mode, F&& body) {
    const CommandSpec* spec = find_command_spec(name);
    if (!spec) throw std::logic_error("not in the command table: " + std::string(name));
    if (spec->mode != mode) throw std::logic_error("wrong mode for command " + std::string(name));
    // Two bodies for one name: whichever came last would answer, silently.
    if (bodies_.count(name) != 0) throw std::logic_error("command registered twice: " + std::string(name));
    using Traits = detail::fn_traits<std::decay_t<F>>;
    using Args = typename Traits::args;
    constexpr std::size_t N = std::tuple_size_v<Args>;
    auto kinds = detail::page_kinds<Args>(std::make_index_sequence<N>{});
    if (kinds.size() != spec->args.size()) throw std::logic_error("argument count differs for command " + std::string(name));
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] != int(spec->args[i].kind))
            throw std::logic_error("argument " + spec->args[i].key + " has the wrong type in command " + std::string(name));
    using R = typename Traits::ret;
    static_assert(std::is_same_v<R, json> || std::is_same_v<R, JsonText> || std::is_same_v<R, Outcome>,
                  "a body returns json, JsonText or Outcome");
    auto fn = std::decay_t<F>(std::forward<F>(body));
    Body wrapped = [fn = std::move(fn)](App& app, std::vector<ArgValue>& vals) mutable -> Outcome {
        return detail::call<decltype(fn), Args>(fn, app, vals, std::make_index_sequence<N>{});
    };
    bodies_[std::string(name)] = Entry{spec, std::move(wrapped)};
}

}  // namespace quorin::core
