// Reader of legacy binary Excel workbooks (.xls, BIFF in an OLE2 container), on FreeXL.
// Same model as the xlsx reader: worksheets in order, the used area as typed cells.
// FreeXL hands dates and times out as text; they are turned back into the serial
// number the workbook stores (in its own 1900 or 1904 date system) and marked as
// dates, so both readers agree. FreeXL does not tell truth values from numbers: TRUE
// and FALSE come out as the numbers 1 and 0. FreeXL runs in a forked child with limits;
// whatever goes wrong there is reported as a damaged file.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sheet.hpp"

namespace quorin::formats {

class XlsWorkbook final : public Workbook {
public:
    explicit XlsWorkbook(const std::filesystem::path& path, const ReadLimits& limits = {});
    // The same of a file already opened: FreeXL reads it through the descriptor.
    XlsWorkbook(core::RegularFile file, const ReadLimits& limits);
    ~XlsWorkbook() override;
    XlsWorkbook(const XlsWorkbook&) = delete;
    XlsWorkbook& operator=(const XlsWorkbook&) = delete;

    const std::vector<std::string>& sheet_names() const override { return names_; }
    Sheet read_sheet(std::size_t index) override;

private:
    ReadLimits limits_;
    std::vector<std::string> names_;
    std::vector<Sheet> sheets_;  // read whole at opening, in a child process
};

}  // namespace quorin::formats
