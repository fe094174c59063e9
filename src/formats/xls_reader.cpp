#include "formats/xls_reader.hpp"

#include <freexl.h>

#include <system_error>

#include "formats/sheet_builder.hpp"

namespace quorin::formats {

namespace {

std::string freexl_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "无法打开文件";
        case FREEXL_INSUFFICIENT_MEMORY: return "内存不足";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
        case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "不是有效的 xls 文件";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "xls 文件中没有工作簿";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET: return "xls 文件的字符集无法转换";
        case FREEXL_CRAFTED_FILE: return "xls 文件已损坏";
        default: return "xls 文件已损坏（FreeXL " + std::to_string(code) + "）";
    }
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool read_digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD" into the serial day number of the workbook's date system.
bool date_serial(std::string_view s, bool date1904, double& serial) {
    unsigned y, m, d;
    if (!read_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !read_digits(s, 5, 2, m) || s[7] != '-' ||
        !read_digits(s, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31) {
        return false;
    }
    long long days = days_from_civil(y, m, d);
    if (date1904) {
        serial = double(days - days_from_civil(1904, 1, 1));
    } else if (days < days_from_civil(1900, 3, 1)) {
        // Serial 60 is the 29th of February 1900 that never was; dates before it count from the 31st of December 1899.
        serial = double(days - days_from_civil(1899, 12, 31));
    } else {
        serial = double(days - days_from_civil(1899, 12, 30));
    }
    return true;
}

// "HH:MM:SS" into the fraction of a day.
bool time_fraction(std::string_view s, double& fraction) {
    unsigned h, m, sec;
    if (!read_digits(s, 0, 2, h) || s.size() < 8 || s[2] != ':' || !read_digits(s, 3, 2, m) || s[5] != ':' ||
        !read_digits(s, 6, 2, sec)) {
        return false;
    }
    fraction = double(h * 3600 + m * 60 + sec) / 86400.0;
    return true;
}

}  // namespace

XlsWorkbook::XlsWorkbook(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw FormatError("无法读取文件：" + ec.message());
    if (size > limits_.max_file_bytes) {
        throw FormatError("文件超过 " + size_limit_text(limits_.max_file_bytes) + " 上限");
    }
    // FreeXL sets aside room for every cell of every sheet when it opens a workbook, so
    // the sizes the sheets declare are checked first, from a metadata-only open.
    {
        const void* info_handle = nullptr;
        int rc = freexl_open_info(path.c_str(), &info_handle);
        if (rc != FREEXL_OK) {
            if (info_handle) freexl_close(info_handle);
            throw FormatError(freexl_text(rc));
        }
        unsigned int count = 0;
        std::uint64_t cells = 0;
        if (freexl_get_info(info_handle, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK) {
            for (unsigned int i = 0; i < count; ++i) {
                unsigned int rows = 0;
                unsigned short cols = 0;
                if (freexl_select_active_worksheet(info_handle, static_cast<unsigned short>(i)) == FREEXL_OK &&
                    freexl_worksheet_dimensions(info_handle, &rows, &cols) == FREEXL_OK) {
                    cells += std::uint64_t(rows) * cols;
                }
            }
        }
        freexl_close(info_handle);
        if (cells > limits_.max_cells) {
            throw FormatError("工作簿使用区域超过 " + std::to_string(limits_.max_cells) + " 个单元格上限");
        }
    }
    int rc = freexl_open(path.c_str(), &handle_);
    if (rc != FREEXL_OK) {
        if (handle_) freexl_close(handle_);
        handle_ = nullptr;
        throw FormatError(freexl_text(rc));
    }
    unsigned int info = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
        freexl_close(handle_);
        handle_ = nullptr;
        throw FormatError("工作簿已加密");
    }
    if (freexl_get_info(handle_, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK) date1904_ = info == FREEXL_BIFF_DATEMODE_1904;
    unsigned int count = 0;
    if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK) {
            freexl_close(handle_);
            handle_ = nullptr;
            throw FormatError("xls 文件已损坏（工作表名称）");
        }
        names_.push_back(name ? name : "");
    }
}

XlsWorkbook::~XlsWorkbook() {
    if (handle_) freexl_close(handle_);
}

Sheet XlsWorkbook::read_sheet(std::size_t index) {
    if (index >= names_.size()) throw FormatError("工作表不存在");
    int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
    if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
    unsigned int rows = 0;
    unsigned short cols = 0;
    rc = freexl_worksheet_dimensions(handle_, &rows, &cols);
    if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
    if (std::uint64_t(rows) * cols > limits_.max_cells) {
        throw FormatError("工作表使用区域超过 " + std::to_string(limits_.max_cells) + " 个单元格上限");
    }
    SheetBuilder builder(names_[index], nullptr, limits_);
    for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < cols; ++c) {
            FreeXL_CellValue v;
            rc = freexl_get_cell_value(handle_, r, c, &v);
            if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
            switch (v.type) {
                case FREEXL_CELL_INT: builder.add_number(r, c, double(v.value.int_value), false); break;
                case FREEXL_CELL_DOUBLE: builder.add_number(r, c, v.value.double_value, false); break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT: builder.add_text(r, c, v.value.text_value ? v.value.text_value : ""); break;
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME: {
                    std::string_view t = v.value.text_value ? v.value.text_value : "";
                    double serial = 0, fraction = 0;
                    bool ok = false;
                    if (v.type == FREEXL_CELL_TIME) {
                        ok = time_fraction(t, fraction);
                    } else {
                        ok = date_serial(t, date1904_, serial);
                        if (ok && v.type == FREEXL_CELL_DATETIME) ok = t.size() >= 19 && time_fraction(t.substr(11), fraction);
                    }
                    if (ok) builder.add_number(r, c, serial + fraction, true);
                    else builder.add_text(r, c, t);
                    break;
                }
                default: break;  // FREEXL_CELL_NULL
            }
        }
    }
    return builder.finish();
}

}  // namespace quorin::formats
