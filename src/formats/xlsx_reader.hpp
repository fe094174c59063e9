// Reader of Office Open XML workbooks (.xlsx).
//
//   quorin::formats::XlsxWorkbook book(path);          // throws FormatError
//   for (const std::string& name : book.sheet_names()) ...
//   quorin::formats::Sheet sheet = book.read_sheet(0);  // the first worksheet
//   for (size_t r = 0; r < sheet.rows(); ++r)
//       for (size_t c = 0; c < sheet.cols(); ++c) {
//           quorin::formats::Cell cell = sheet.at(r, c);
//           if (cell.is_date()) ...                      // a serial date or time
//       }
//
// Sheets come in the workbook's own order (the <sheets> list resolved through the
// workbook's relationships), worksheets only. Text comes from shared strings (rich
// runs joined, phonetic runs left out), inline strings and formula results; a formula
// cell is its cached result. Numbers keep the stored serial for dates: the date
// system (1900/1904) is not applied. The used area counts cells holding a value,
// empty text included, never cells that only carry a style.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/sheet.hpp"
#include "formats/zip_archive.hpp"

namespace quorin::formats {

class XlsxWorkbook final : public Workbook {
public:
    explicit XlsxWorkbook(const std::filesystem::path& path, const ReadLimits& limits = {});
    // The same of a file already opened, read through its descriptor.
    XlsxWorkbook(core::RegularFile file, const ReadLimits& limits);
    ~XlsxWorkbook() override;

    const std::vector<std::string>& sheet_names() const override { return names_; }
    Sheet read_sheet(std::size_t index) override;
    // Streams the rows when the worksheet stores them in order, as writers do.
    bool read_rows(std::size_t index, RowSink& sink) override;

private:
    // The workbook part: the sheets' names and parts, where the strings and styles are.
    void read_workbook_part();
    // The worksheet's XML, with the styles and shared strings its cells refer to loaded.
    std::unique_ptr<ZipArchive::Entry> open_sheet(std::size_t index);
    void load_styles();
    void load_shared_strings();

    ReadLimits limits_;
    std::unique_ptr<ZipArchive> zip_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;  // the worksheet part of each name
    std::string shared_strings_part_;
    std::string styles_part_;
    bool styles_loaded_ = false;
    std::vector<bool> date_styles_;  // by cell style index
    std::shared_ptr<TextPool> shared_;
};

}  // namespace quorin::formats
