#include "sales/master_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <optional>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHeaders[13] = {"期间",          "区域",         "客户",     "物料编码", "物料描述",
                                      "产品系列",      "不含赠数量(EA)", "赠品数量(EA)", "净重(KG)", "含税收入",
                                      "税额",          "不含税收入",    "含赠数量(EA)"};

// A text column: the stored text (invalid UTF-8 replaced, since the sheet's XML must be
// UTF-8), or empty for anything that is not text.
std::string cell_text(const core::Stmt& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) return {};
    std::string t = st.text(i);
    return core::is_valid_utf8(t) ? t : core::utf8_lossy(t);
}

// A number column: reals and integers as they are, 0 for NULL, text and blobs.
double cell_number(const core::Stmt& st, int i) {
    int type = st.column_type(i);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return st.number(i);
    return 0;
}

// Deletes the temporary workbook unless it was renamed into place.
struct TempFile {
    fs::path path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

fs::path master_path() { return core::data_dir() / kMasterFileName; }

MasterWriteResult write_sales_master(core::Connection& conn) {
    MasterWriteResult result;
    const fs::path target = master_path();

    std::optional<core::Stmt> st;
    try {
        st.emplace(conn,
                   "SELECT period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, "
                   "qtyNetWeight, taxableRevenue, tax, netRevenue FROM sales ORDER BY period DESC, customer, "
                   "materialCode");
    } catch (const core::DbError& e) {
        result.error = e.what();
        return result;
    }

    // The temporary file is created here first so that a missing or read-only folder is
    // reported with the file system's own words.
    static std::atomic<unsigned> counter{0};
    TempFile tmp;
    tmp.path = target.parent_path() /
               ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++));
    int fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        result.error = core::os_error_text(errno);
        tmp.path.clear();
        return result;
    }
    ::close(fd);

    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(tmp.path.c_str(), &options);
    if (!wb) {
        result.error = "创建工作簿失败";
        return result;
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb, kMasterSheetName);
    lxw_format* header = workbook_add_format(wb);
    if (!ws || !header) {
        workbook_close(wb);
        result.error = "创建工作簿失败";
        return result;
    }
    format_set_bold(header);
    format_set_align(header, LXW_ALIGN_CENTER);
    for (lxw_col_t c = 0; c < 13; ++c) worksheet_write_string(ws, 0, c, kHeaders[c], header);

    // Rows are streamed in query order; a cell the sheet cannot take (beyond the last
    // row, a text over the length limit, a number that is not finite) is skipped.
    std::string step_error;
    lxw_row_t row = 1;
    try {
        while (st->step()) {
            for (int c = 0; c < 6; ++c) {
                std::string t = cell_text(*st, c);
                if (!t.empty()) worksheet_write_string(ws, row, lxw_col_t(c), t.c_str(), nullptr);
            }
            double qty = 0, gift = 0;
            for (int c = 6; c < 12; ++c) {
                double v = cell_number(*st, c);
                if (c == 6) qty = v;
                if (c == 7) gift = v;
                if (std::isfinite(v)) worksheet_write_number(ws, row, lxw_col_t(c), v, nullptr);
            }
            if (double total = qty + gift; std::isfinite(total)) worksheet_write_number(ws, row, 12, total, nullptr);
            if (row < LXW_ROW_MAX) ++row;
        }
    } catch (const core::DbError& e) {
        step_error = e.what();
    }

    lxw_error closed = workbook_close(wb);
    if (!step_error.empty()) {
        result.error = step_error;
        return result;
    }
    if (closed != LXW_NO_ERROR) {
        result.error = lxw_strerror(closed);
        return result;
    }
    // The workbook reaches the disk before it replaces the old one.
    if (int rfd = ::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC); rfd >= 0) {
        ::fsync(rfd);
        ::close(rfd);
    }
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        result.error = core::os_error_text(errno);
        return result;
    }
    tmp.keep = true;
    std::string path = target.string();
    result.path = core::is_valid_utf8(path) ? path : core::utf8_lossy(path);
    return result;
}

}  // namespace quorin::sales
