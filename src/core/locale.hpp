// Numbers in files are written and read with a full stop whatever the desktop's language.
// The window toolkit sets the process's locale from the user's environment at start, and a
// library that formats numbers with the C library (the report workbook writer does) would
// then write "39,68" on a German or Russian desktop, which spreadsheets read as 39.
#pragma once
#include <locale.h>

namespace quorin::core {

// Puts the process's numeric conventions back to the "C" locale's, keeping the rest of
// what the toolkit set (texts, messages and file names stay in the user's locale). Called
// right after the toolkit's initialisation, before any other thread starts.
void keep_c_numeric_locale();

// For as long as it lives, the calling thread formats and reads numbers as the "C" locale
// does, whatever the process's locale; the thread's earlier locale comes back after. For
// a writer that hands numbers to the C library, so a locale set behind our back (a
// library, a plugin of the toolkit) still cannot reach a file.
class CNumbersOnThisThread {
public:
    CNumbersOnThisThread();
    ~CNumbersOnThisThread();
    CNumbersOnThisThread(const CNumbersOnThisThread&) = delete;
    CNumbersOnThisThread& operator=(const CNumbersOnThisThread&) = delete;

private:
    locale_t mine_ = nullptr;
    locale_t previous_ = nullptr;
};

}  // namespace quorin::core
