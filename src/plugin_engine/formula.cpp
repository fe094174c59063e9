/*
 * Compiles a formula text over row fields into a small stack program and evaluates it, either by
 * the engine's own rules or as a spreadsheet would. The text passes through tokenize_formula and
 * Parser once, in the Formula constructor; the runs afterwards read the resulting Program without
 * changing it. Both kinds of run take their values by field slot, in the order fields() gives. In
 * the engine's own arithmetic an operand without a number makes the result null, while the
 * spreadsheet side separates errors from results it cannot predict. Row filters, a textual check
 * and the rewriting of expressions into cell references build on the same syntax.
 */
#include "plugin_engine/formula.hpp"

#include <unicode/unistr.h>

#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "plugin_engine/values.hpp"

namespace quorin::plugin_engine {

// ------------------------------------------------------------------ values

FormulaValue FormulaValue::of_json(const json* m) {
    // eval passes a null pointer for a field the row lacks, so an absent field and a JSON null end
    // up as the same value.
    if (!m) return null();
    switch (m->type()) {
        case json::value_t::boolean: return num(m->get<bool>() ? 1.0 : 0.0);
        case json::value_t::number_integer: return num(double(m->get<std::int64_t>()));
        // Unsigned integers are a separate type in the JSON library and need their own case.
        // Beyond 2^53 a double cannot hold each integer: 9007199254740993 becomes
        // 9007199254740992.
        case json::value_t::number_unsigned: return num(double(m->get<std::uint64_t>()));
        case json::value_t::number_float: return num(m->get<double>());
        case json::value_t::string: return str(m->get_ref<const std::string&>());
        // JSON null, arrays and objects have no scalar reading and count as null.
        default: return null();
    }
}

// The one place where a value is read as a number: arithmetic, truth tests and the built-in
// functions go through it, so a text is accepted or refused alike in all of them.
std::optional<double> formula_number(const FormulaValue& v) {
    if (v.kind == FormulaValue::Kind::number) return v.number;
    if (v.kind == FormulaValue::Kind::text) return text_number(v.text);
    return std::nullopt;
}

// A value without a number, be it null or a text that text_number cannot read, counts as false.
bool is_truthy(const FormulaValue& v) {
    auto x = formula_number(v);
    return x && *x != 0;  // NaN != 0 holds: NaN is true
}

// JSON has no form for NaN or infinity, so they turn into null here. A run may therefore overflow
// midway and still yield a value that can be written out.
json to_json(const FormulaValue& v) {
    switch (v.kind) {
        case FormulaValue::Kind::number: return std::isfinite(v.number) ? json(v.number) : json();
        case FormulaValue::Kind::text: return json(std::string(v.text));
        default: return json();
    }
}

namespace {

// The text form of a value for comparisons: texts as they are, null empty, numbers plain.
std::string as_text(const FormulaValue& v) {
    if (v.kind == FormulaValue::Kind::text) return std::string(v.text);
    if (v.kind == FormulaValue::Kind::null) return {};
    return plain_number_text(v.number);
}

// Plain range tests, independent of the locale and defined for negative chars, so the bytes of a
// multi-byte UTF-8 character match neither this nor is_alpha.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Changes ASCII letters alone; the bytes of multi-byte characters pass through untouched, which
// keeps the text valid UTF-8 for error messages.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

}  // namespace

// ------------------------------------------------------------------ lexer

Tokens tokenize_formula(std::string_view s) {
    // Each token keeps its first character as a type mark the parser relies on: "{" for a field,
    // "'" for a text, a digit for a number. No token is empty, so the parser may read tok[0]
    // unchecked. On failure the list is emptied and error is set.
    Tokens out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t') { ++i; continue; }
        if (c == '{') {
            // Everything up to the next "}" is the field name, so names may hold spaces, operators
            // or Chinese text. A "{" inside belongs to the name.
            auto close = s.find('}', i + 1);
            if (close == std::string_view::npos) { out.error = "字段引用未闭合"; out.list.clear(); return out; }
            out.list.emplace_back(s.substr(i, close - i + 1));
            i = close + 1;
            continue;
        }
        if (is_digit(c) || c == '.') {
            // Takes the whole run of digits and dots as one token without judging it: "1.2.3"
            // stays in one piece and is left to parse_number in the parser.
            std::size_t j = i;
            while (j < s.size() && (is_digit(s[j]) || s[j] == '.')) ++j;
            out.list.emplace_back(s.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '\'' || c == '"') {
            auto close = s.find(c, i + 1);
            if (close == std::string_view::npos) { out.error = "字符串未闭合"; out.list.clear(); return out; }
            // Either quote ends at its own kind, with no escapes, so "it's" in double quotes
            // works. The token is rewritten with single quotes whichever was used, which gives the
            // parser one mark to test and makes an empty text the two-character token ''.
            std::string tok = "'";
            tok.append(s.substr(i + 1, close - i - 1));
            tok += '\'';
            out.list.push_back(std::move(tok));
            i = close + 1;
            continue;
        }
        // Two-character operators are tried before the single ones; otherwise "<=" would come out
        // as "<" and "=" and the comparison would fail to parse.
        if (i + 1 < s.size()) {
            std::string_view two = s.substr(i, 2);
            if (two == ">=" || two == "<=" || two == "==" || two == "!=" || two == "<>") {
                out.list.emplace_back(two);
                i += 2;
                continue;
            }
        }
        if (std::string_view("()*+,-/<=>").find(c) != std::string_view::npos) {
            out.list.emplace_back(1, c);
            ++i;
            continue;
        }
        if (is_alpha(c) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_')) ++j;
            out.list.emplace_back(s.substr(i, j - i));
            i = j;
            continue;
        }
        // The whole character, also when it takes several bytes.
        std::size_t j = i;
        // Advances j past the full character, so the message below does not end in half of a UTF-8
        // sequence.
        utf8_next(s, j);
        out.error = "无法识别的字符：" + std::string(s.substr(i, j - i));
        out.list.clear();
        return out;
    }
    return out;
}

// ------------------------------------------------------------------ compiled program

namespace {

// Operands are pushed in source order and an operator follows them: "{a}+2" becomes push_field,
// push_num, add. There are no jumps, so both operands of and/or and all arguments of IF are
// evaluated before the choice is made.
enum class Op : std::uint8_t { push_num, push_null, push_text, push_field, neg, add, sub, mul, div, cmp, and_, or_, call };
enum class Cmp : std::uint8_t { lt, gt, le, ge, eq, ne };
// The order is shared with the names array in Formula::calls(), which is indexed by this value; a
// new function must be added at the same place in both.
enum class Fn : std::uint8_t { if_, abs, max, min, round };

struct Instr {
    Op op;
    std::uint8_t sub = 0;   // Cmp or Fn
    std::uint32_t arg = 0;  // field slot, text index or argument count
    double num = 0;
};

}  // namespace

// The result of one compilation. Instructions refer to texts and fields by index, so those lists
// must keep their order once code has been emitted. A non-empty error marks the program as not
// runnable.
struct Formula::Program {
    std::vector<Instr> code;
    std::vector<std::string> texts;
    std::vector<std::string> fields;
    std::string error;
    // The deepest stack the code reaches, tracked by Parser::emit. run_program sizes its stack
    // from it and then writes without bounds checks, so it must not be too small.
    std::size_t max_stack = 0;
};

namespace {

// Recursive descent over the tokens that emits the stack program as it goes: each level
// leaves exactly one value on the stack. A failure ends the whole parse.
class Parser {
public:
    Parser(const std::vector<std::string>& tokens, Formula::Program& p) : t_(tokens), p_(p) {}

    // A complete expression must use up all tokens. "1 2" parses the 1 and then fails on the 2 as
    // surplus.
    bool parse_all() {
        if (!parse_or(0)) return false;
        if (pos_ < t_.size()) return fail("多余的内容：" + t_[pos_]);
        return true;
    }

private:
    const std::vector<std::string>& t_;
    Formula::Program& p_;
    std::size_t pos_ = 0;
    std::size_t depth_now_ = 0;

    // Keeps the first message, the one nearest the cause, and returns false so that callers can
    // write "return fail(...)".
    bool fail(std::string msg) {
        if (p_.error.empty()) p_.error = std::move(msg);
        return false;
    }
    bool at(std::string_view tok) const { return pos_ < t_.size() && t_[pos_] == tok; }
    // Case is ignored for and/or. A quoted 'or' or a field {or} still carries its quotes or braces
    // in the token and so is not mistaken for the operator.
    bool at_keyword(std::string_view word) const {
        return pos_ < t_.size() && core::iequals_ascii(t_[pos_], word);
    }
    // stack_change is the net effect of the instruction: +1 for a push, 0 for neg, -1 for a
    // two-operand operator, 1 - n for a call with n arguments. As the code has no branches, the
    // running depth is exact, and a wrong figure here would make max_stack wrong.
    void emit(Instr in, int stack_change) {
        p_.code.push_back(in);
        depth_now_ = std::size_t(std::int64_t(depth_now_) + stack_change);
        if (depth_now_ > p_.max_stack) p_.max_stack = depth_now_;
    }
    bool expect(std::string_view tok) {
        if (at(tok)) { ++pos_; return true; }
        return fail("期望 " + std::string(tok) + "，实际 " + (pos_ < t_.size() ? t_[pos_] : std::string("结束")));
    }

    // One left-associative level: operands of `next` joined by the operators `op_here` finds.
    template <typename OpHere>
    bool left_chain(int depth, bool (Parser::*next)(int), OpHere op_here) {
        if (!(this->*next)(depth)) return false;
        while (std::optional<Op> op = op_here()) {
            ++pos_;
            if (!(this->*next)(depth)) return false;
            emit({*op}, -1);
        }
        return true;
    }
    std::optional<Op> op_if(bool found, Op op) const { return found ? std::optional<Op>(op) : std::nullopt; }

    // Lowest precedence first: or, and, comparison, additive, multiplicative, primary. "{a}>1 or
    // {b}>2 and {c}>3" thus groups as {a}>1 or ({b}>2 and {c}>3).
    bool parse_or(int depth) {
        return left_chain(depth, &Parser::parse_and, [&] { return op_if(at_keyword("or"), Op::or_); });
    }
    bool parse_and(int depth) {
        return left_chain(depth, &Parser::parse_comparison, [&] { return op_if(at_keyword("and"), Op::and_); });
    }
    // Takes at most one comparison operator. In "1<2<3" the second "<" is left over, which
    // parse_all or a closing bracket then reports as an error.
    bool parse_comparison(int depth) {
        if (!parse_additive(depth)) return false;
        if (pos_ >= t_.size()) return true;
        const std::string& tok = t_[pos_];
        Cmp c;
        if (tok == "<") c = Cmp::lt;
        else if (tok == ">") c = Cmp::gt;
        else if (tok == "<=") c = Cmp::le;
        else if (tok == ">=") c = Cmp::ge;
        else if (tok == "=" || tok == "==") c = Cmp::eq;
        else if (tok == "!=" || tok == "<>") c = Cmp::ne;
        else return true;
        ++pos_;
        if (!parse_additive(depth)) return false;
        emit({Op::cmp, std::uint8_t(c)}, -1);
        return true;
    }
    bool parse_additive(int depth) {
        return left_chain(depth, &Parser::parse_multiplicative,
                          [&] { return at("+") ? op_if(true, Op::add) : op_if(at("-"), Op::sub); });
    }
    bool parse_multiplicative(int depth) {
        return left_chain(depth, &Parser::parse_primary,
                          [&] { return at("*") ? op_if(true, Op::mul) : op_if(at("/"), Op::div); });
    }
    // Depth rises here alone, for a minus sign, a bracket or a function argument, so this check
    // bounds the recursion of the whole parser and protects the call stack from deeply nested
    // input.
    bool parse_primary(int depth) {
        if (depth > kMaxFormulaDepth) return fail("表达式嵌套过深");
        if (pos_ >= t_.size()) return fail("表达式不完整");
        // Leading plus signs have no effect and are skipped in a loop, which costs no depth. The
        // check inside guarantees that a token remains for what follows.
        while (at("+")) {
            ++pos_;
            if (pos_ >= t_.size()) return fail("表达式不完整");
        }
        if (at("-")) {
            ++pos_;
            // The sign applies to the next primary, so it binds tighter than any two-operand
            // operator: "-2*3" is (-2)*3. A sign after an operator, as in "2*-3", arrives here as
            // well.
            if (!parse_primary(depth + 1)) return false;
            emit({Op::neg}, 0);
            return true;
        }
        const std::string& tok = t_[pos_++];
        if (tok == "(") {
            if (!parse_or(depth + 1)) return false;
            return expect(")");
        }
        if (tok[0] == '\'') {
            p_.texts.push_back(tok.substr(1, tok.size() - 2));
            emit({Op::push_text, 0, std::uint32_t(p_.texts.size() - 1)}, 1);
            return true;
        }
        if (tok[0] == '{') {
            std::string name = tok.substr(1, tok.size() - 2);
            // A field used again gets the slot it already has: "{a}+{b}*{a}" yields fields a, b
            // and slots 0, 1, 0. The caller then fetches each field once per row.
            std::uint32_t slot = 0;
            while (slot < p_.fields.size() && p_.fields[slot] != name) ++slot;
            if (slot == p_.fields.size()) p_.fields.push_back(std::move(name));
            emit({Op::push_field, 0, slot}, 1);
            return true;
        }
        if (is_digit(tok[0])) {
            // A number that cannot be read or is too large compiles to null rather than failing
            // the parse, so the formula stays valid and what is computed from that number follows
            // the null rules.
            auto v = core::parse_number(tok);
            if (v && std::isfinite(*v)) emit({Op::push_num, 0, 0, *v}, 1);
            else emit({Op::push_null}, 1);
            return true;
        }
        std::string name = upper(tok);
        Fn fn;
        if (name == "IF") fn = Fn::if_;
        else if (name == "ABS") fn = Fn::abs;
        else if (name == "MAX") fn = Fn::max;
        else if (name == "MIN") fn = Fn::min;
        else if (name == "ROUND") fn = Fn::round;
        else return fail("无法识别的符号：" + tok);
        if (!expect("(")) return false;
        std::uint32_t argc = 0;
        // At least one argument is required, since parse_or fails on ")". call_builtin and
        // sheet_call depend on this when they read a[0] without checking n. Otherwise the count is
        // not restricted here; the functions deal with missing arguments themselves.
        do {
            if (argc > 0) ++pos_;  // the ","
            if (!parse_or(depth + 1)) return false;
            ++argc;
        } while (at(","));
        if (!expect(")")) return false;
        emit({Op::call, std::uint8_t(fn), argc}, 1 - int(argc));
        return true;
    }
};

// Each function settles missing or surplus arguments without failing. IF hands back the chosen
// argument unchanged, so a text stays a text, and a branch that was not given is null.
FormulaValue call_builtin(Fn fn, const FormulaValue* a, std::uint32_t n) {
    switch (fn) {
        case Fn::if_:
            if (is_truthy(a[0])) return n >= 2 ? a[1] : FormulaValue::null();
            return n >= 3 ? a[2] : FormulaValue::null();
        case Fn::abs: {
            auto x = formula_number(a[0]);
            return x ? FormulaValue::num(std::fabs(*x)) : FormulaValue::null();
        }
        case Fn::max:
        case Fn::min: {
            bool any = false;
            double best = fn == Fn::max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            for (std::uint32_t i = 0; i < n; ++i) {
                auto x = formula_number(a[i]);
                // Arguments without a number are skipped, not counted as 0: MAX of null and -5 is
                // -5. With none left the result is null.
                if (!x) continue;
                any = true;
                if (fn == Fn::max ? *x > best : *x < best) best = *x;
            }
            return any ? FormulaValue::num(best) : FormulaValue::null();
        }
        case Fn::round: {
            if (n < 2) return FormulaValue::null();
            auto x = formula_number(a[0]);
            auto d = formula_number(a[1]);
            if (!x || !d) return FormulaValue::null();
            double t = std::trunc(*d);
            // Converting a double outside the 32-bit range to an integer is undefined in C++, so
            // the digit count is clamped before the cast, and NaN is taken as 0.
            std::int32_t digits = std::isnan(t) ? 0
                                  : t >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                                  : t <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                                       : std::int32_t(t);
            double p = std::pow(10.0, double(digits));
            // Halves go away from zero: ROUND(2.25, 1) scales to 22.5, rounds to 23 and gives 2.3.
            // Negative digits round to tens and hundreds. A digit count that drives p to infinity
            // or 0 ends in NaN, which to_json writes as null.
            return FormulaValue::num(std::round(*x * p) / p);
        }
    }
    return FormulaValue::null();
}

// Without a text on either side this is a numeric comparison, and a null makes the result 0
// whatever the operator, != included. With a text on one side, null reads as the empty text, so
// null equals ''. Ordering a text against anything gives 0.
FormulaValue compare(Cmp c, const FormulaValue& a, const FormulaValue& b) {
    using K = FormulaValue::Kind;
    bool r = false;
    if (a.kind != K::text && b.kind != K::text) {
        if (a.kind == K::null || b.kind == K::null) return FormulaValue::num(0);
        const double x = a.number, y = b.number;
        switch (c) {
            case Cmp::lt: r = x < y; break;
            case Cmp::gt: r = x > y; break;
            case Cmp::le: r = x <= y; break;
            case Cmp::ge: r = x >= y; break;
            case Cmp::eq: r = x == y; break;
            case Cmp::ne: r = x != y; break;
        }
    } else if (c == Cmp::eq || c == Cmp::ne) {
        // Text on either side: both compared as texts, byte for byte; no ordering.
        bool same;
        if (a.kind == K::text && b.kind == K::text) same = a.text == b.text;
        else same = as_text(a) == as_text(b);
        r = c == Cmp::eq ? same : !same;
    }
    return FormulaValue::num(r ? 1 : 0);
}

}  // namespace

// Construction does not report failure by itself; ok() and error() do. After a failed parse the
// half-built code and fields are dropped, so calls() and fields() return empty lists instead of a
// fragment.
Formula::Formula(std::string_view expr) {
    auto p = std::make_shared<Program>();
    Tokens tokens = tokenize_formula(expr);
    if (!tokens.error.empty()) {
        p->error = tokens.error;
    } else {
        Parser parser(tokens.list, *p);
        if (!parser.parse_all()) {
            p->code.clear();
            p->fields.clear();
        }
    }
    program_ = std::move(p);
}

bool Formula::ok() const { return program_->error.empty(); }
const std::string& Formula::error() const { return program_->error; }
const std::vector<std::string>& Formula::fields() const { return program_->fields; }

// Lists the calls in the order they were emitted, inner ones first: "ABS(MAX(1,2))" gives MAX with
// 2 arguments, then ABS with 1. A formula that failed to parse gives an empty list.
std::vector<Formula::Call> Formula::calls() const {
    static constexpr std::string_view names[] = {"IF", "ABS", "MAX", "MIN", "ROUND"};
    std::vector<Call> out;
    for (const Instr& in : program_->code)
        if (in.op == Op::call) out.push_back({names[in.sub], in.arg});
    return out;
}

namespace {

// fv must hold one value per entry of fields(), in that order. The result of an operator replaces
// its leftmost operand, so one value is left in st[0] at the end.
FormulaValue run_program(const Formula::Program& p, const FormulaValue* fv, std::vector<FormulaValue>& st) {
    // st may be reused from row to row to save allocations; whatever it still holds does no harm,
    // because each slot is written before it is read. The vector must not be resized past this
    // point, as sp points into it.
    st.resize(p.max_stack + 1);
    FormulaValue* sp = st.data();  // next free slot
    for (const Instr& in : p.code) {
        switch (in.op) {
            case Op::push_num: *sp++ = FormulaValue::num(in.num); break;
            case Op::push_null: *sp++ = FormulaValue::null(); break;
            case Op::push_text: *sp++ = FormulaValue::str(p.texts[in.arg]); break;
            case Op::push_field: *sp++ = fv[in.arg]; break;
            case Op::neg: {
                FormulaValue& v = sp[-1];
                if (v.kind == FormulaValue::Kind::number) v.number = -v.number;
                else if (auto x = formula_number(v)) v = FormulaValue::num(-*x);
                else v = FormulaValue::null();
                break;
            }
            case Op::add:
            case Op::sub:
            case Op::mul:
            case Op::div: {
                FormulaValue& a = sp[-2];
                const FormulaValue& b = sp[-1];
                --sp;
                // Plain numbers, the common case, skip the call to formula_number. Both operands
                // are read before a is overwritten, since a is also where the result goes.
                auto x = a.kind == FormulaValue::Kind::number ? std::optional<double>(a.number) : formula_number(a);
                auto y = b.kind == FormulaValue::Kind::number ? std::optional<double>(b.number) : formula_number(b);
                if (!x || !y) { a = FormulaValue::null(); break; }
                if (in.op == Op::add) a = FormulaValue::num(*x + *y);
                else if (in.op == Op::sub) a = FormulaValue::num(*x - *y);
                else if (in.op == Op::mul) a = FormulaValue::num(*x * *y);
                else a = *y == 0 ? FormulaValue::null() : FormulaValue::num(*x / *y);
                break;
            }
            case Op::cmp:
                sp[-2] = compare(Cmp(in.sub), sp[-2], sp[-1]);
                --sp;
                break;
            case Op::and_:
            case Op::or_: {
                bool l = is_truthy(sp[-2]), r = is_truthy(sp[-1]);
                sp[-2] = FormulaValue::num((in.op == Op::and_ ? (l && r) : (l || r)) ? 1 : 0);
                --sp;
                break;
            }
            case Op::call: {
                FormulaValue* args = sp - in.arg;
                *args = call_builtin(Fn(in.sub), args, in.arg);
                sp = args + 1;
                break;
            }
        }
    }
    return st[0];
}

}  // namespace

// A formula that failed to compile yields null for every row, without looking at fv.
FormulaValue Formula::run(const FormulaValue* fv, std::vector<FormulaValue>& st) const {
    if (!program_->error.empty()) return FormulaValue::null();
    return run_program(*program_, fv, st);
}

// Finds a division whose divisor is 0 whatever the row holds. "{a}/(2-2)" is reported, because 2-2
// folds to 0 before div is reached; "{a}/{b}" is not. The check ignores conditions, so a division
// inside an IF branch counts even if that branch would not be chosen.
bool Formula::divides_by_constant_zero() const {
    const Program& p = *program_;
    if (!p.error.empty()) return false;
    // The program run over values known without a row; a value that depends on a field is
    // unknown, and so is everything computed from it.
    std::vector<std::optional<FormulaValue>> st;
    std::vector<FormulaValue> args;
    for (const Instr& in : p.code) {
        switch (in.op) {
            case Op::push_num: st.push_back(FormulaValue::num(in.num)); break;
            case Op::push_null: st.push_back(FormulaValue::null()); break;
            case Op::push_text: st.push_back(FormulaValue::str(p.texts[in.arg])); break;
            case Op::push_field: st.push_back(std::nullopt); break;
            case Op::call: {
                // The arguments occupy the top in.arg entries. They are copied to args because
                // call_builtin needs plain values in a row, and one unknown argument makes the
                // result unknown.
                const std::size_t first = st.size() - in.arg;
                bool known = true;
                args.clear();
                for (std::size_t i = first; i < st.size(); ++i) {
                    known = known && st[i].has_value();
                    args.push_back(st[i].value_or(FormulaValue::null()));
                }
                st.resize(first);
                if (known) st.push_back(call_builtin(Fn(in.sub), args.data(), in.arg));
                else st.push_back(std::nullopt);
                break;
            }
            default: {
                // One operand (neg) or two: the constant result comes from the same program
                // run over those operands alone.
                const bool unary = in.op == Op::neg;
                const std::size_t n = unary ? 1 : 2;
                const std::size_t first = st.size() - n;
                // The dividend need not be known. A divisor that is known but has no number is not
                // a zero: run_program gives null for it before it reaches the zero test.
                if (in.op == Op::div && st.back()) {
                    auto y = formula_number(*st.back());
                    if (y && *y == 0) return true;
                }
                bool known = true;
                for (std::size_t i = first; i < st.size(); ++i) known = known && st[i].has_value();
                std::optional<FormulaValue> result;
                if (known) {
                    Program one;
                    // The operands stand in as fields 0 and 1, followed by the instruction itself,
                    // so constants are folded by the very code that evaluates rows and the two
                    // cannot drift apart. For neg the second push is removed.
                    one.code = {Instr{Op::push_field, 0, 0}, Instr{Op::push_field, 0, unary ? 0u : 1u}, in};
                    if (unary) one.code.erase(one.code.begin() + 1);
                    one.max_stack = 2;
                    FormulaValue operands[2] = {*st[first], unary ? FormulaValue::null() : *st[first + 1]};
                    result = run_program(one, operands, args);
                }
                st.resize(first);
                st.push_back(result);
                break;
            }
        }
    }
    return false;
}

namespace {

using SK = SheetValue::Kind;

// error means the spreadsheet itself would show an error; unknown means the outcome is not
// predicted here. Both stop a calculation, but callers must keep them apart.
bool sheet_fails(const SheetValue& v) { return v.kind == SK::error || v.kind == SK::unknown; }

// The number a spreadsheet takes from a value in arithmetic: a blank is 0, TRUE 1. A text
// without a digit is an error everywhere; one with digits may read as a number or a date,
// which programs and settings treat differently.
SheetValue sheet_number(const SheetValue& v) {
    // Here a blank counts as 0, unlike null in run_program: an empty {a} in "{a}+1" gives 1 in a
    // sheet and null there. Errors and unknowns are passed on as they are.
    switch (v.kind) {
        case SK::number: return SheetValue::num(v.number);
        case SK::blank: return SheetValue::num(0);
        case SK::boolean: return SheetValue::num(v.number);
        case SK::text:
            return v.text.find_first_of("0123456789") == std::string::npos ? SheetValue::error() : SheetValue::unknown();
        default: return v;
    }
}

// A result as a spreadsheet keeps it: no infinities (an error) and no negative zero.
SheetValue sheet_result(double x) {
    if (!std::isfinite(x)) return SheetValue::error();
    // -0.0 == 0 holds, so negative zero is replaced by plain 0 as well.
    return SheetValue::num(x == 0 ? 0.0 : x);
}

// Unicode case folding, independent of locale, used to detect texts that differ in case alone.
std::string folded(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).foldCase().toUTF8String(out);
    return out;
}

SheetValue sheet_compare(Cmp c, SheetValue a, SheetValue b) {
    // unknown is tested first: if one side cannot be predicted, it is not certain that the
    // comparison ends in an error either.
    if (a.kind == SK::unknown || b.kind == SK::unknown) return SheetValue::unknown();
    if (a.kind == SK::error || b.kind == SK::error) return SheetValue::error();
    // A blank takes the other side's type.
    if (a.kind == SK::blank) a = b.kind == SK::text ? SheetValue::str("") : b.kind == SK::boolean ? SheetValue::boolean(false) : SheetValue::num(0);
    // Runs after a has been given a type, so two blanks both become the number 0 and compare
    // equal, while a blank against a text compares as the empty text.
    if (b.kind == SK::blank) b = a.kind == SK::text ? SheetValue::str("") : a.kind == SK::boolean ? SheetValue::boolean(false) : SheetValue::num(0);
    int order;  // a against b: -1, 0, 1
    if (a.kind == SK::number && b.kind == SK::number) {
        const double x = a.number, y = b.number;
        // Spreadsheets count numbers equal within their fifteen digits; that is not modelled.
        if (x != y && std::fabs(x - y) <= 1e-13 * std::max(std::fabs(x), std::fabs(y))) return SheetValue::unknown();
        order = x < y ? -1 : x > y ? 1 : 0;
    } else if (a.kind == SK::text && b.kind == SK::text) {
        if (a.text == b.text) order = 0;
        // Case counts in one program and not in another; text order follows the locale.
        else if (c != Cmp::eq && c != Cmp::ne) return SheetValue::unknown();
        else if (folded(a.text) == folded(b.text)) return SheetValue::unknown();
        else order = 1;
    } else {
        // Mixed types are never equal; how they order is not modelled.
        if (c != Cmp::eq && c != Cmp::ne) return SheetValue::unknown();
        order = 1;
    }
    bool r = false;
    switch (c) {
        case Cmp::lt: r = order < 0; break;
        case Cmp::gt: r = order > 0; break;
        case Cmp::le: r = order <= 0; break;
        case Cmp::ge: r = order >= 0; break;
        case Cmp::eq: r = order == 0; break;
        case Cmp::ne: r = order != 0; break;
    }
    return SheetValue::boolean(r);
}

SheetValue sheet_call(Fn fn, SheetValue* a, std::uint32_t n) {
    switch (fn) {
        case Fn::if_: {
            // The condition alone decides. An error or unknown in the branch that is not chosen is
            // ignored, as only the selected argument is returned.
            const SheetValue& cond = a[0];
            bool yes;
            if (cond.kind == SK::number || cond.kind == SK::boolean) yes = cond.number != 0;
            else if (cond.kind == SK::blank) yes = false;
            else if (cond.kind == SK::error) return cond;
            else return SheetValue::unknown();  // a text as a condition
            // An omitted branch gives the condition's own truth value, where call_builtin would
            // give null.
            if (yes) return n >= 2 ? a[1] : SheetValue::boolean(true);
            return n >= 3 ? a[2] : SheetValue::boolean(false);
        }
        case Fn::abs: {
            if (n != 1) return SheetValue::unknown();
            SheetValue x = sheet_number(a[0]);
            return sheet_fails(x) ? x : SheetValue::num(std::fabs(x.number));
        }
        case Fn::max:
        case Fn::min: {
            bool any = false;
            double best = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                const SheetValue& v = a[i];
                // Checked before the ref test, so a failing cell ends the call instead of being
                // skipped; the first failing argument is the one returned.
                if (sheet_fails(v)) return v;
                double x;
                if (v.kind == SK::number) x = v.number;
                else if (v.ref) continue;  // texts and blanks in cells are skipped
                else if (v.kind == SK::boolean) x = v.number;
                else return SheetValue::unknown();
                if (!any || (fn == Fn::max ? x > best : x < best)) best = x;
                any = true;
            }
            return SheetValue::num(any ? best : 0);
        }
        case Fn::round: {
            if (n != 2) return SheetValue::unknown();
            SheetValue x = sheet_number(a[0]), d = sheet_number(a[1]);
            if (sheet_fails(x)) return x;
            if (sheet_fails(d)) return d;
            double t = std::trunc(d.number);
            // Keeps the power of ten within what a double can hold, whose largest value is near
            // 1.8e308.
            if (std::fabs(t) > 300) return SheetValue::unknown();
            double p = std::pow(10.0, t), scaled = x.number * p;
            // Spreadsheets round the decimal they show; right at a half the binary value may
            // fall to either side.
            double frac = std::fabs(scaled - std::trunc(scaled));
            // 2.5 to 0 digits has a fraction of exactly 0.5 and gives unknown, while 2.4 leaves
            // 0.4 and rounds to 2.
            if (std::fabs(frac - 0.5) < 1e-9) return SheetValue::unknown();
            return sheet_result(std::round(scaled) / p);
        }
    }
    return SheetValue::unknown();
}

}  // namespace

// Predicts what the formula would show in a sheet, with cells ordered as fields(). It walks the
// same code as run_program under spreadsheet rules, and gives up with unknown at the first
// instruction that has no spreadsheet form, even inside an IF branch that would not be chosen.
SheetValue Formula::run_in_sheet(const SheetValue* cells) const {
    const Program& p = *program_;
    if (!p.error.empty()) return SheetValue::unknown();
    std::vector<SheetValue> st;
    st.reserve(p.max_stack + 1);
    for (const Instr& in : p.code) {
        switch (in.op) {
            case Op::push_num: st.push_back(SheetValue::num(in.num)); break;
            case Op::push_field: {
                SheetValue v = cells[in.arg];
                // Marks the value as coming from a cell. MAX and MIN need this, as they skip a
                // non-number in a cell but not one produced within the formula.
                v.ref = true;
                st.push_back(std::move(v));
                break;
            }
            case Op::neg: {
                SheetValue x = sheet_number(st.back());
                st.back() = sheet_fails(x) ? x : sheet_result(-x.number);
                break;
            }
            case Op::add:
            case Op::sub:
            case Op::mul:
            case Op::div: {
                // The right operand lies on top and must be taken first; the left one then stays
                // at the back and its entry receives the result.
                SheetValue y = sheet_number(st.back());
                st.pop_back();
                SheetValue x = sheet_number(st.back());
                SheetValue& out = st.back();
                // An unknown operand outweighs an error, in the same way as in sheet_compare.
                if (x.kind == SK::unknown || y.kind == SK::unknown) out = SheetValue::unknown();
                else if (sheet_fails(x) || sheet_fails(y)) out = SheetValue::error();
                else if (in.op == Op::add) out = sheet_result(x.number + y.number);
                else if (in.op == Op::sub) out = sheet_result(x.number - y.number);
                else if (in.op == Op::mul) out = sheet_result(x.number * y.number);
                else out = y.number == 0 ? SheetValue::error() : sheet_result(x.number / y.number);
                break;
            }
            case Op::cmp: {
                SheetValue b = std::move(st.back());
                st.pop_back();
                st.back() = sheet_compare(Cmp(in.sub), std::move(st.back()), std::move(b));
                break;
            }
            case Op::call: {
                SheetValue* args = st.data() + (st.size() - in.arg);
                // The result is held in its own variable before the resize, which destroys the
                // arguments that args points to.
                SheetValue r = sheet_call(Fn(in.sub), args, in.arg);
                st.resize(st.size() - in.arg);
                st.push_back(std::move(r));
                break;
            }
            // Quoted texts, broken numbers and the words and/or have no spreadsheet form.
            default: return SheetValue::unknown();
        }
    }
    if (st.empty()) return SheetValue::unknown();
    SheetValue out = std::move(st.front());
    return out;
}

// Evaluates against one JSON row, looking each distinct field up once. A row that is not an object
// behaves as one with no fields, so constant formulas still give their value.
json Formula::eval(const json& row) const {
    const auto& names = fields();
    std::vector<FormulaValue> values(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json* m = nullptr;
        if (row.is_object()) {
            auto it = row.find(names[i]);
            if (it != row.end()) m = &*it;
        }
        values[i] = FormulaValue::of_json(m);
    }
    std::vector<FormulaValue> stack;
    return to_json(run(values.data(), stack));
}

// Parses the expression on each call. For many rows, build one Formula and call eval or run on it.
json eval_formula(std::string_view expr, const json& row) { return Formula(expr).eval(row); }

namespace {

// A text that reads as a number passes unless it is zero, so "0" fails and "2" passes. Other texts
// pass unless they spell "false" in any case; the empty text fails.
bool filter_text_passes(std::string_view s) {
    if (s.empty()) return false;
    if (auto x = core::parse_number(core::trim_ws(s))) return *x != 0;  // infinities pass as non-zero
    // Only an ASCII text can lower-case to the word "false": no other character lower-cases
    // to one of its letters.
    return core::ascii_lower(s) != "false";
}

}  // namespace

// Null, arrays and objects do not pass, so a filter that cannot be parsed, whose result is null,
// lets no row through.
bool filter_result_passes(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return json_number(v).value_or(0) != 0;
    if (v.is_string()) return filter_text_passes(v.get_ref<const std::string&>());
    return false;
}

// Gives the same answer as filter_result_passes on the JSON form, without building that JSON. The
// two must be changed together.
bool filter_value_passes(const FormulaValue& v) {
    // As the value would come out of eval_formula: a number that is not finite is null.
    if (v.kind == FormulaValue::Kind::number) return std::isfinite(v.number) && v.number != 0;
    if (v.kind == FormulaValue::Kind::text) return filter_text_passes(v.text);
    return false;
}

bool row_passes_filter(std::string_view where, const json& row) {
    return filter_result_passes(eval_formula(where, row));
}

// Same rounding as the ROUND function, halves away from zero: 1234 with -2 digits becomes 12.34,
// then 12, then 1200. A value without a number, or a result that overflows, is null.
json round_to_digits(const json& value, std::int32_t digits) {
    auto x = json_number(value);
    if (!x) return json();
    double p = std::pow(10.0, double(digits));
    double r = std::round(*x * p) / p;
    return std::isfinite(r) ? json(r) : json();
}

// Returns the number itself, not a yes or no; a missing field and one that json_number cannot read
// both give nothing.
std::optional<double> is_numeric_value(const json& row, std::string_view field) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(field);
    if (it == row.end()) return std::nullopt;
    return json_number(*it);
}

// ------------------------------------------------------------------ static checks

namespace {

// Narrower than the lexer: a tab, which tokenize_formula skips, is not in this set.
bool allowed_ascii(char c) {
    return is_digit(c) || is_alpha(c) || std::string_view("_{} +-*/(),.<>=!'\"").find(c) != std::string_view::npos;
}

}  // namespace

// Returns a message for the first problem found, or nothing. It works on the characters without
// building a program, so a text accepted here can still fail in Formula, for example "1+".
std::optional<std::string> validate_formula(std::string_view text) {
    if (core::trim_ws(text).empty()) return "表达式不能为空";
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80 && !allowed_ascii(c)) return "包含不支持的字符";
    long long parens = 0;
    for (char c : text) {
        // Going below zero is caught at once, because ")(" would add up to 0 at the end and look
        // balanced.
        if (c == '(') ++parens;
        else if (c == ')' && --parens < 0) return "括号不匹配";
    }
    if (parens != 0) return "括号不匹配";
    // Bare words outside braces must be built-in functions; a name keeps the digits that
    // follow its letters, and a digit that starts a run belongs to a number.
    std::string name;
    long long depth = 0;
    // Closes the word collected so far. A word inside braces is part of a field name and is
    // dropped; one outside must be a function. The parser's and/or are not on the list, so they
    // are refused here although Formula understands them.
    auto finish = [&]() -> std::optional<std::string> {
        if (name.empty()) return std::nullopt;
        std::string word = upper(name);
        name.clear();
        if (depth >= 1) return std::nullopt;
        if (word == "IF" || word == "ABS" || word == "MAX" || word == "MIN" || word == "ROUND") return std::nullopt;
        return "未识别的函数/字段：" + word;
    };
    for (char c : text) {
        if (c == '{') {
            if (auto e = finish()) return e;
            ++depth;
        } else if (c == '}') {
            // The last word of a field name is discarded while depth still counts the brace;
            // finishing it after the decrement would report it as an unknown function.
            name.clear();
            --depth;
        } else if (is_alpha(c) || c == '_') {
            name += c;
        } else if (is_digit(c)) {
            if (!name.empty()) name += c;
        } else if (!name.empty()) {
            if (auto e = finish()) return e;
        }
    }
    // The text may end in a word, which no following character has closed yet.
    return finish();
}

namespace {

// The references of an expression: the text after each "{" up to the first "}" of its piece.
template <typename F>
void for_each_reference(std::string_view expr, F&& f) {
    // Splits at each "{": in "{a{b}" the piece "a" has no closing brace and is passed over, and
    // "b" is reported. Empty references are passed over too.
    std::size_t at = expr.find('{');
    while (at != std::string_view::npos) {
        std::size_t next = expr.find('{', at + 1);
        std::string_view piece = expr.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        std::size_t close = piece.find('}');
        if (close != std::string_view::npos && close != 0) f(piece.substr(0, close));
        at = next;
    }
}

}  // namespace

// Tells whether a column can be written as a live cell formula: it needs a non-empty expression
// that is more than a reference to the column itself, and all its references must have a letter.
// One unknown reference rules the column out, as its braces would be left standing in the cell.
bool column_formula(const json& column, const LetterMap& letters) {
    auto e = column.find("expr");
    if (!column.is_object() || e == column.end() || !e->is_string()) return false;
    const auto& expr = e->get_ref<const std::string&>();
    if (expr.empty()) return false;
    std::string key;
    if (auto k = column.find("key"); k != column.end() && k->is_string()) key = k->get<std::string>();
    if (expr == "{" + key + "}") return false;
    bool all_known = true;
    for_each_reference(expr, [&](std::string_view ref) {
        if (letters.find(ref) == letters.end()) all_known = false;
    });
    return all_known;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop below would not end.
    if (from.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// With a in column B and b in column C, "round({a}/{b},2)" for row 7 becomes "ROUND(B7/C7,2)". The
// result has no leading "=".
std::string expr_to_excel_formula(std::string_view expr, std::int64_t row, const LetterMap& letters) {
    std::string out(expr);
    const std::string r = std::to_string(row);
    // Fields are replaced before the function names are upper-cased; the other way round, a field
    // name containing "max(" would no longer match its key.
    for (const auto& [key, letter] : letters) replace_all(out, "{" + key + "}", letter + r);
    replace_all(out, "!=", "<>");
    for (std::string_view fn : {"round(", "abs(", "if(", "max(", "min("}) replace_all(out, fn, upper(fn));
    return out;
}

}  // namespace quorin::plugin_engine
