#include "lan_sync/import_items.hpp"

#include <algorithm>
#include <utility>

namespace quorin::lan_sync {

namespace {

constexpr const char* kNotJson = "同步数据不是有效的 JSON，未导入任何数据";
constexpr const char* kNotAnImport = "同步数据应为含 credentials 列表的对象，未导入任何数据";

// Follows the body's structure by depth alone; builds nothing but the item being read.
class ItemReader : public nlohmann::json_sax<json> {
public:
    ItemReader(std::span<const std::string_view> fields, const std::function<bool(json&, std::size_t)>& each)
        : fields_(fields), each_(each) {}

    bool null() override { return scalar(json()); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return refuse(kNotJson); }

    bool start_object(std::size_t) override {
        if (skipping_) return ++skipping_, true;
        if (depth_ == 0) return ++depth_, true;
        if (in_list() && depth_ == 2) {
            ++depth_;
            item_ = json::object();
            ++result.items;
            return true;
        }
        if (in_item()) return nested(json::object());
        if (depth_ == 1 && credentials_) return refuse(kNotAnImport);
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (skipping_) return true;
        if (depth_ == 1) credentials_ = k == "credentials";
        else if (in_item()) key_ = std::move(k);  // a later equal key replaces the value, as in a tree
        return true;
    }
    bool end_object() override {
        if (skipping_) return --skipping_, true;
        if (in_item()) {
            --depth_;
            const bool go_on = each_(item_, result.items);
            item_ = json();
            if (!go_on) result.stopped = true;
            return go_on;
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipping_) return ++skipping_, true;
        if (depth_ == 0) return refuse(kNotAnImport);
        if (depth_ == 1 && credentials_) {
            if (list_seen_) return refuse(kNotAnImport);  // two lists: which one was meant?
            list_seen_ = true;
            list_depth_ = ++depth_;
            return true;
        }
        if (in_list() && depth_ == 2) return refuse_not_object();
        if (in_item()) return nested(json::array());
        ++depth_;
        return true;
    }
    bool end_array() override {
        if (skipping_) return --skipping_, true;
        if (in_list() && depth_ == 2) list_depth_ = 0;
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (!result.refused) result.refused = kNotJson;
        return false;
    }

    // After the whole body: whether it held the list.
    void finish() {
        if (!result.refused && !result.stopped && !list_seen_) result.refused = kNotAnImport;
    }

    ItemsRead result;

private:
    bool in_list() const { return list_depth_ == 2; }
    bool in_item() const { return in_list() && depth_ == 3; }

    bool scalar(json v) {
        if (skipping_) return true;
        if (depth_ == 0) return refuse(kNotAnImport);
        if (depth_ == 1 && credentials_) return refuse(kNotAnImport);
        if (in_list() && depth_ == 2) return refuse_not_object();
        if (in_item()) item_[key_] = std::move(v);
        return true;
    }
    bool refuse(const char* why) {
        result.refused = why;
        return false;
    }
    bool refuse_not_object() {
        ++result.items;
        return refuse_at("不是对象");
    }
    // A list or an object as a value of an item. Under a field the import reads, the item
    // gets an empty one of that kind in its place (what it held is passed over, never
    // built), so the field's type check names the field; under any other key it refuses
    // the body at that item.
    bool nested(json empty) {
        if (std::ranges::find(fields_, std::string_view(key_)) == fields_.end())
            return refuse_at("含有不是文字或数字的值");
        item_[key_] = std::move(empty);
        skipping_ = 1;
        return true;
    }
    bool refuse_at(const std::string& what) {
        result.refused = "同步数据第 " + std::to_string(result.items) + " 条" + what + "，未导入任何数据";
        return false;
    }

    std::span<const std::string_view> fields_;
    const std::function<bool(json&, std::size_t)>& each_;
    int depth_ = 0;
    std::size_t skipping_ = 0;  // the depth inside a nested value being passed over
    int list_depth_ = 0;        // 2 while inside the credentials list
    bool credentials_ = false;  // the top-level key just read is "credentials"
    bool list_seen_ = false;
    json item_;
    std::string key_;
};

}  // namespace

ItemsRead read_import_items(std::string_view body, std::span<const std::string_view> fields,
                            const std::function<bool(json& item, std::size_t place)>& each) {
    ItemReader reader(fields, each);
    json::sax_parse(body, &reader);
    reader.finish();
    return std::move(reader.result);
}

}  // namespace quorin::lan_sync
